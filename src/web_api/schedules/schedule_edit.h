#pragma once
// Creating a schedule from a small request, and changing one by merging a partial request into the stored
// item, rescheduling it when its timing changed.
#include <memory>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/server/web_server_state.h"

namespace tarvo::web_api {

async::Task<net::ServerResponse> post_schedules(std::shared_ptr<WebServerState> state, net::ServerRequest request);
async::Task<net::ServerResponse> patch_schedules_by_schedule_id(std::shared_ptr<WebServerState> state,
                                                                net::ServerRequest request);

}  // namespace tarvo::web_api
