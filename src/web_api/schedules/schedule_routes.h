#pragma once
// The schedule routes: the list (one status, the organizer and a text filter), one schedule read,
// cancelled, restored or run once now, and its firings listed, skipped and unskipped.
#include <memory>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "common/json_record.h"
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

struct OccurrenceListQuery {
  std::optional<std::string> limit;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("OccurrenceListQuery", field("limit", &OccurrenceListQuery::limit));
  }
};

RouteHandler get_schedules;
InputRouteHandler<NoInput, 1> get_schedules_by_schedule_id;
InputRouteHandler<QueryOf<OccurrenceListQuery>, 1> get_schedules_occurrences;
RouteHandler post_schedules_occurrences_skip;
RouteHandler post_schedules_occurrences_unskip;
InputRouteHandler<NoInput, 1> delete_schedules_by_schedule_id;
InputRouteHandler<NoInput, 1> post_schedules_cancel;
InputRouteHandler<NoInput, 1> post_schedules_restore;
InputRouteHandler<NoInput, 1> post_schedules_runs;

}  // namespace tarvo::web_api
