#pragma once
// GET /jobs/{job_id}: a background job's record as the registry holds it now.
#include <functional>
#include <memory>
#include <string>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/jobs/job_table.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

inline constexpr const char* kUnknownJobMessage = "后台任务不存在或已过期";

// How a POST .../sync route answers once its inputs are read: "未登录" without a signed-in state, else the
// record of the one job of `kind` (a new one running `run`, or the one already running).
async::Task<net::ServerResponse> start_job_response(std::shared_ptr<WebServerState> state, net::ServerRequest request,
                                                    std::string kind,
                                                    std::function<JobWork(std::shared_ptr<WebApiState>)> run);

InputRouteHandler<NoInput, 1> get_jobs_by_job_id;

}  // namespace tarvo::web_api
