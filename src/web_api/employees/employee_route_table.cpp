/*
 * Binds the employee and employee-template paths to their handlers on the router passed in. An
 * entry pairs an HTTP method and the handler's name as text with the handler itself, and a path
 * holding {employee_id} also names that parameter so its value reaches the handler.
 */
#include "web_api/employees/employee_route_table.h"

#include "web_api/employees/employee_record_routes.h"
#include "web_api/employees/employee_run_routes.h"
#include "web_api/employees/employee_template_routes.h"
#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

void register_employee_routes(V1Router& table) {
  table.path("/employee-templates", {api("GET", "get_employee_templates", get_employee_templates)});
  table.path("/employee-templates/sync",
             {api("POST", "post_employee_templates_sync", post_employee_templates_sync)});
  table.path("/employees", {api("GET", "get_employees", get_employees),
                            api<BodyValue>("POST", "post_employees", post_employees)});
  // GET and DELETE read nothing but the id, while PATCH also takes its body as a BodyValue, as its
  // handler is declared.
  table.path(
      "/employees/{employee_id}",
      {api("GET", "get_employees_by_employee_id", get_employees_by_employee_id, "employee_id"),
       api<BodyValue>("PATCH", "patch_employees_by_employee_id", patch_employees_by_employee_id,
                      "employee_id"),
       api("DELETE", "delete_employees_by_employee_id", delete_employees_by_employee_id, "employee_id")});
  table.path("/employees/{employee_id}/active-run",
             {api("GET", "get_employees_active_run", get_employees_active_run, "employee_id")});
  // The body type given here has to agree with the handler's RouteInputs:
  // BodyOf<EmployeeRunRequest> plus one path value.
  table.path("/employees/{employee_id}/runs",
             {api_with<BodyOf<EmployeeRunRequest>>(kFreeText, "POST", "post_employees_runs",
                                                   post_employees_runs, "employee_id")});
  table.path("/employees/{employee_id}/runs/cancel",
             {api("POST", "post_employees_runs_cancel", post_employees_runs_cancel, "employee_id")});
}

}  // namespace tarvo::web_api
