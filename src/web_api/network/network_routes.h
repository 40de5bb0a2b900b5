#pragma once
// GET /network/status: the network probe's latest result, null before the first one. POST /network/probe:
// asks the probe for a check now, at most once a second ({"triggered": true|false}).
#include <memory>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/server/web_server_state.h"

namespace tarvo::web_api {

async::Task<net::ServerResponse> get_network_status(std::shared_ptr<WebServerState> state, net::ServerRequest request);
async::Task<net::ServerResponse> post_network_probe(std::shared_ptr<WebServerState> state, net::ServerRequest request);

}  // namespace tarvo::web_api
