#include "web_api/managed_runtimes/runtime_route_table.h"

#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"
#include "web_api/managed_runtimes/runtime_routes.h"

namespace tarvo::web_api {

void register_runtime_routes(V1Router& table) {
  table.path("/runtime", {api("GET", "get_runtime", get_runtime)});
  table.path("/runtime/diagnostics", {api("GET", "get_runtime_diagnostics", get_runtime_diagnostics)});
  table.path("/runtime/ensure", {api("POST", "post_runtime_ensure", post_runtime_ensure)});
  table.path("/runtime/reinstall", {api("POST", "post_runtime_reinstall", post_runtime_reinstall)});
  table.path("/runtime/status", {api("GET", "get_runtime_status", get_runtime_status)});
  table.path("/runtime/versions/cleanup",
             {api<BodyOf<RuntimeCleanupRequest>>("POST", "post_runtime_versions_cleanup",
                                                 post_runtime_versions_cleanup)});
}

}  // namespace tarvo::web_api
