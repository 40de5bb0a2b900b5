#pragma once
// GET /workplace-directory: the cloud's template catalog of one language, from the directory cache while
// it is fresh, from a stale cache while a background refresh runs, else from the cloud.
#include <memory>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/server/web_server_state.h"

namespace tarvo::web_api {

async::Task<net::ServerResponse> get_workplace_directory(std::shared_ptr<WebServerState> state,
                                                         net::ServerRequest request);

}  // namespace tarvo::web_api
