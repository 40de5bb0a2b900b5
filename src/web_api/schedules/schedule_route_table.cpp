#include "web_api/schedules/schedule_route_table.h"

#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"
#include "web_api/schedules/schedule_edit.h"
#include "web_api/schedules/schedule_routes.h"

namespace tarvo::web_api {

namespace {
// A schedule's workspace path goes through the schedule's own folder rule, which refuses a NUL with its own
// text, and its prompt is free text: creating and changing one is not behind the shared NUL guard.
constexpr Guards kLiveOwnRule = taking_free_text(kNeedsLiveState);
}  // namespace

void register_schedule_routes(V1Router& table) {
  table.path("/schedules", {bound("GET", "get_schedules", get_schedules),
                            api_with<BodyOf<CreateAgendaItemRequest>>(kLiveOwnRule, "POST", "post_schedules",
                                                                      post_schedules)});
  table.path(
      "/schedules/{schedule_id}",
      {api("GET", "get_schedules_by_schedule_id", get_schedules_by_schedule_id, "schedule_id"),
       api_with<BodyOf<UpdateAgendaItemRequest>>(kLiveOwnRule, "PATCH", "patch_schedules_by_schedule_id",
                                                 patch_schedules_by_schedule_id, "schedule_id"),
       api("DELETE", "delete_schedules_by_schedule_id", delete_schedules_by_schedule_id, "schedule_id")});
  table.path("/schedules/{schedule_id}/cancel",
             {api("POST", "post_schedules_cancel", post_schedules_cancel, "schedule_id")});
  table.path("/schedules/{schedule_id}/occurrences",
             {api<QueryOf<OccurrenceListQuery>>("GET", "get_schedules_occurrences", get_schedules_occurrences,
                                                "schedule_id")});
  table.path("/schedules/{schedule_id}/occurrences/skip",
             {bound("POST", "post_schedules_occurrences_skip", post_schedules_occurrences_skip)});
  table.path("/schedules/{schedule_id}/occurrences/unskip",
             {bound("POST", "post_schedules_occurrences_unskip", post_schedules_occurrences_unskip)});
  table.path("/schedules/{schedule_id}/restore",
             {api("POST", "post_schedules_restore", post_schedules_restore, "schedule_id")});
  table.path("/schedules/{schedule_id}/runs",
             {api("POST", "post_schedules_runs", post_schedules_runs, "schedule_id")});
}

}  // namespace tarvo::web_api
