#pragma once
// The DingTalk channel's own route: the bot greets the user it is bound to.
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

// POST /channels/dingtalk/greeting: {"status":"sent"|"rebindRequired"}.
RouteHandler post_channels_dingtalk_greeting;

}  // namespace tarvo::web_api
