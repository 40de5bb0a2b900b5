#pragma once
// GET /jobs/{job_id}: a background job's record as the registry holds it now.
#include <memory>

#include "common/async/task.h"
#include "net/http_server.h"
#include "web_api/server/web_server_state.h"

namespace tarvo::web_api {

inline constexpr const char* kUnknownJobMessage = "后台任务不存在或已过期";

async::Task<net::ServerResponse> get_jobs_by_job_id(std::shared_ptr<WebServerState> state,
                                                    net::ServerRequest request);

}  // namespace tarvo::web_api
