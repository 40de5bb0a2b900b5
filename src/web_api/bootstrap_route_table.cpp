/*
 * Binds GET /bootstrap to get_bootstrap; answering the request is left to that handler.
 */
#include "web_api/bootstrap_route_table.h"

#include "common/async/task.h"
#include "web_api/bootstrap_endpoint.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

void register_bootstrap_routes(V1Router& table) {
  table.path("/bootstrap", {bound("GET", "get_bootstrap", get_bootstrap)});
}

}  // namespace tarvo::web_api
