#pragma once
// The signed-in user's digital employees: list, create, read, update and delete. Delete removes the
// employee's folder (with retries), its local execution marker, and orphans the agenda items it organised.
#include <memory>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

RouteHandler get_employees;
InputRouteHandler<BodyValue, 0> post_employees;
InputRouteHandler<NoInput, 1> get_employees_by_employee_id;
InputRouteHandler<BodyValue, 1> patch_employees_by_employee_id;
InputRouteHandler<NoInput, 1> delete_employees_by_employee_id;

}  // namespace tarvo::web_api
