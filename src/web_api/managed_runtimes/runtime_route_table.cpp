#include "web_api/managed_runtimes/runtime_route_table.h"

#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

void register_runtime_routes(V1Router& table) {
  table.path("/runtime", {stub("GET", "get_runtime")});
  table.path("/runtime/diagnostics", {stub("GET", "get_runtime_diagnostics")});
  table.path("/runtime/ensure", {stub("POST", "post_runtime_ensure")});
  table.path("/runtime/reinstall", {stub("POST", "post_runtime_reinstall")});
  table.path("/runtime/status", {stub("GET", "get_runtime_status")});
  table.path("/runtime/versions/cleanup", {stub("POST", "post_runtime_versions_cleanup")});
}

}  // namespace tarvo::web_api
