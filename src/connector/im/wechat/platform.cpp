/*
 * Describes the WeChat channel to the platform-independent code as one descriptor value: fixed
 * names, texts and capabilities, plus hooks bound at compile time to the functions that load and
 * save the stored WeChat record. The view lambda joins them there and turns such a record into the
 * config its card shows.
 */
#include "connector/im/wechat/platform.h"

#include <string_view>

#include "connector/im/wechat/platform_id.h"
#include "connector/im/wechat/stored_config.h"

namespace tarvo::connector::im::wechat {
namespace {

// The card's config from the stored record and its shown secret.
constexpr auto kWechatConfigView = [](const WechatStoredConfig& c, std::string_view secret) {
  return shared::channel_config_view(kWechatPlatform, c.bot.ilink_user_id, secret, c.bot.ilink_bot_id,
                                     shared::RobotCodeSource::Registration, "WECHAT_ILINK_SCAN",
                                     c.metadata.created_at, c.metadata.updated_at);
};

}  // namespace

shared::ImPlatformDescriptor wechat_platform_descriptor() {
  shared::ImPlatformDescriptor d;
  d.platform = kWechatPlatform;
  d.display_name = "WeChat";
  d.card_name = "微信";
  d.store_name = "WeChat";
  d.secret_unavailable_text = "WeChat bot_token is marked SecureStorage but SecureStorage is unavailable";
  // Only the named capabilities are set; one left out of this list keeps its default from the
  // shared type.
  d.capabilities = {
      .receives_files = true, .private_chats = true, .sign_in = shared::ImSignIn::AccountQrCode};
  d.view_position = 2;
  // Its secret is never shown.
  shared::use_stored_config_hooks<load_wechat_stored_config, save_wechat_stored_config>(d, false,
                                                                                        kWechatConfigView);
  return d;
}

}  // namespace tarvo::connector::im::wechat
