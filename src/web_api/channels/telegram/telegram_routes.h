#pragma once
// The Telegram channel's routes: the bot token (checked with getMe, stored encrypted, the channel
// restarted), a pairing code with its deep link, the pending pairings with approve and reject, and the
// allowed users with their removal.
#include <string>

#include "common/json_record.h"
#include "web_api/http/route_inputs.h"

namespace tarvo::web_api {

inline constexpr const char* kTelegramGreeting = "👋 你已连接 Tarvo，可以开始对话。";
inline constexpr const char* kTelegramFarewell = "你已被 Tarvo 管理员移除连接。";
inline constexpr const char* kTelegramDefaultDeepLinkBase = "https://t.me";

struct TelegramConfigRequest {
  std::string token;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("TelegramConfigRequest", field("token", &TelegramConfigRequest::token))
        .accept_array();
  }
};

// TARVO_TELEGRAM_DEEP_LINK_BASE_URL, else the public host; no trailing slash.
std::string telegram_deep_link_base_url();

InputRouteHandler<BodyOf<TelegramConfigRequest>, 0> post_channels_telegram_config;
RouteHandler post_channels_telegram_pairing;
RouteHandler get_channels_telegram_pairings_pending;
InputRouteHandler<NoInput, 1> post_channels_telegram_pairings_approve;
InputRouteHandler<NoInput, 1> delete_channels_telegram_pairings_by_code;
RouteHandler get_channels_telegram_pairings_users;
InputRouteHandler<NoInput, 1> delete_channels_telegram_users_by_user_id;

}  // namespace tarvo::web_api
