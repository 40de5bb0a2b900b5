#include "web_api/diagnostics/diagnostics_route_table.h"

#include "web_api/diagnostics/diagnostics_routes.h"
#include "web_api/diagnostics/diagnostics_upload_routes.h"
#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

void register_diagnostics_routes(V1Router& table) {
  table.path("/diagnostics/log-level",
             {api("GET", "get_diagnostics_log_level", get_diagnostics_log_level),
              api<BodyOf<LogLevelRequest>>("PUT", "put_diagnostics_log_level", put_diagnostics_log_level)});
  table.path("/diagnostics/logs/folder",
             {api("POST", "post_diagnostics_logs_folder", post_diagnostics_logs_folder)});
}

void register_diagnostics_event_routes(V1Router& table) {
  // A diagnostic is free text, recorded as it came.
  table.path("/diagnostics/events",
             {api_with<BodyOf<FrontendDiagnosticRequest>>(kFreeText, "POST", "post_diagnostics_events",
                                                          post_diagnostics_events)});
}

void register_diagnostics_upload_routes(V1Router& table) {
  table.path("/diagnostics/logs", {api("POST", "post_diagnostics_logs", post_diagnostics_logs)});
}

}  // namespace tarvo::web_api
