#pragma once
// The WeCom channel's own routes: the bot configuration typed in (or taken from a finished scan), the
// scan registration's start and its poll.
#include <optional>
#include <string>

#include "common/json_record_decl.h"
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

struct WecomConfigRequest {
  std::string bot_id;
  std::string secret;
  std::optional<std::string> display_name;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("WecomConfigRequest", field("botId", &WecomConfigRequest::bot_id),
                         field("secret", &WecomConfigRequest::secret),
                         field("displayName", &WecomConfigRequest::display_name));
  }
};

// POST /channels/wecom/config: the channel's view once stored and started.
InputRouteHandler<BodyOf<WecomConfigRequest>, 0> post_channels_wecom_config;
// POST /channels/wecom/registration/scan.
RouteHandler post_channels_wecom_registration_scan;
// POST /channels/wecom/registration/scan/{scode}/poll.
InputRouteHandler<NoInput, 1> post_channels_wecom_registration_scan_poll;

}  // namespace tarvo::web_api
