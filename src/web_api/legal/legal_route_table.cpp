#include "web_api/legal/legal_route_table.h"

#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

void register_legal_routes(V1Router& table) {
  table.path("/legal/requirements/pending", {stub("GET", "get_legal_requirements_pending")});
  table.path("/legal/requirements/{requirement_key}/decisions",
             {stub("POST", "post_legal_requirements_decisions")});
  table.path("/legal/requirements/{requirement_key}/status", {stub("GET", "get_legal_requirements_status")});
}

}  // namespace tarvo::web_api
