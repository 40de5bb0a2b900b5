#include "web_api/runs/run_route_table.h"

#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"
#include "web_api/runs/run_routes.h"

namespace tarvo::web_api {

void register_run_routes(V1Router& table) {
  table.path("/runs/active", {api_with(kNeedsLiveState, "GET", "get_runs_active", get_runs_active)});
  table.path("/runs/{run_id}",
             {api_with(kNeedsLiveState, "GET", "get_runs_by_run_id", get_runs_by_run_id, "run_id")});
  table.path("/runs/{run_id}/cancel",
             {api_with(kNeedsLiveState, "POST", "post_runs_cancel", post_runs_cancel, "run_id")});
}

}  // namespace tarvo::web_api
