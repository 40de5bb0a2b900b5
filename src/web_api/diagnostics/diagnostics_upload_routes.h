#pragma once
// POST /diagnostics/logs (today's log and the telemetry lines sent to the cloud on request) and the
// automatic upload every 15 minutes, started once the server is ready and ended with it.
#include <memory>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

struct WebApiState;

RouteHandler post_diagnostics_logs;

void start_diagnostics_auto_upload(async::Executor executor, std::weak_ptr<WebApiState> state);
async::Task<void> stop_diagnostics_auto_upload(std::shared_ptr<WebApiState> state);

}  // namespace tarvo::web_api
