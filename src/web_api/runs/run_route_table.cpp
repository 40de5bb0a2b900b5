#include "web_api/runs/run_route_table.h"

#include "web_api/runs/run_routes.h"
#include "web_api/server/v1_router.h"

namespace tarvo::web_api {

void register_run_routes(V1Router& table) {
  table.path("/runs/active", {bound("GET", "get_runs_active", get_runs_active)});
  table.path("/runs/{run_id}", {bound("GET", "get_runs_by_run_id", get_runs_by_run_id)});
  table.path("/runs/{run_id}/cancel", {bound("POST", "post_runs_cancel", post_runs_cancel)});
}

}  // namespace tarvo::web_api
