#pragma once
// The channel management routes: the listed platforms' channel views and one of them, the IM conversations
// the channels know, a channel's secret in plain text, enable and disable, deletion, and registration start
// and poll.
#include <optional>
#include <string>

#include "common/json_record_decl.h"
#include "net/http_server.h"
#include "runtime/events/pending_item.h"
#include "web_api/http/api_error.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

struct ChannelConversationsQuery {
  std::optional<std::string> platform;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("ChannelConversationsQuery",
                         field("platform", &ChannelConversationsQuery::platform));
  }
};

struct ChannelEnabledPatch {
  bool enabled = false;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("ChannelEnabledPatch", field("enabled", &ChannelEnabledPatch::enabled));
  }
};

// The {platform} segment read: 422 "Unsupported channel platform: " + the segment as received.
ApiResult<runtime::events::ImPlatform> parse_channel_platform_segment(std::string_view segment);

using ChannelPlatformInput = RouteInputs<NoInput, 1>;  // platform

// GET /channels: every listed platform's view in the cards' order, each with "displayName" (the name the
// page gives it), "revealsSecret" and "registersByCode", so that the page draws a platform it has no code of.
RouteHandler get_channels;
InputRouteHandler<QueryOf<ChannelConversationsQuery>, 0> get_channels_conversations;
InputRouteHandler<NoInput, 1> get_channels_by_platform;
InputRouteHandler<NoInput, 1> delete_channels_by_platform;
InputRouteHandler<BodyOf<ChannelEnabledPatch>, 1> patch_channels_enabled;
InputRouteHandler<NoInput, 1> post_channels_secret_reveal;
InputRouteHandler<NoInput, 1> post_channels_registration;
InputRouteHandler<NoInput, 2> post_channels_registration_poll;  // platform, device_code

}  // namespace tarvo::web_api
