#pragma once
// The employee template gallery: GET /employee-templates lists the cached snapshots, POST
// /employee-templates/sync refreshes the cache from the operations service as a background job.
#include <memory>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/jobs/job_table.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

inline constexpr const char* kEmployeeTemplateSyncJobKind = "employee-template-sync";

RouteHandler get_employee_templates;
RouteHandler post_employee_templates_sync;
// The sync job's work: the count of versions downloaded, or the refresh's outermost failure.
async::Task<JobOutcome> refresh_employee_templates_job(std::shared_ptr<WebApiState> state);

}  // namespace tarvo::web_api
