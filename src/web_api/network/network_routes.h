#pragma once
// GET /network/status: the network probe's latest result, null before the first one. POST /network/probe:
// asks the probe for a check now, at most once a second ({"triggered": true|false}).
#include <memory>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

RouteHandler get_network_status;
RouteHandler post_network_probe;

}  // namespace tarvo::web_api
