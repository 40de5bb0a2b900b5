#pragma once
// The employee run routes: whether an employee is working (GET .../active-run), give it work now
// (POST .../runs) and stop what its active run's conversation is doing (POST .../runs/cancel).
#include <memory>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/server/web_server_state.h"

namespace tarvo::web_api {

async::Task<net::ServerResponse> get_employees_active_run(std::shared_ptr<WebServerState> state,
                                                          net::ServerRequest request);
async::Task<net::ServerResponse> post_employees_runs(std::shared_ptr<WebServerState> state, net::ServerRequest request);
async::Task<net::ServerResponse> post_employees_runs_cancel(std::shared_ptr<WebServerState> state,
                                                            net::ServerRequest request);

}  // namespace tarvo::web_api
