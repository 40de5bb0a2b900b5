#pragma once
// The signed-in user's digital employees: list, create, read, update and delete. Delete removes the
// employee's folder (with retries), its local execution marker, and orphans the agenda items it organised.
#include <memory>

#include "common/async/task.h"
#include "net/http_server.h"
#include "web_api/server/route_inputs.h"
#include "web_api/server/web_server_state.h"

namespace tarvo::web_api {

async::Task<net::ServerResponse> get_employees(std::shared_ptr<WebServerState> state,
                                               net::ServerRequest request);
async::Task<net::ServerResponse> post_employees(std::shared_ptr<WebServerState> state,
                                                net::ServerRequest request, RouteInputs<BodyValue, 0> in);
async::Task<net::ServerResponse> get_employees_by_employee_id(std::shared_ptr<WebServerState> state,
                                                              net::ServerRequest request,
                                                              RouteInputs<NoInput, 1> in);
async::Task<net::ServerResponse> patch_employees_by_employee_id(std::shared_ptr<WebServerState> state,
                                                                net::ServerRequest request,
                                                                RouteInputs<BodyValue, 1> in);
async::Task<net::ServerResponse> delete_employees_by_employee_id(std::shared_ptr<WebServerState> state,
                                                                 net::ServerRequest request,
                                                                 RouteInputs<NoInput, 1> in);

}  // namespace tarvo::web_api
