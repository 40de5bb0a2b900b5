#include "connector/im/wechat/platform.h"

#include <string_view>

#include "connector/im/wechat/stored_config.h"

namespace tarvo::connector::im::wechat {
namespace {

constexpr runtime::events::ImPlatform kWechatPlatform = runtime::events::ImPlatform::Wechat;

Result<shared::ChannelStatusView> wechat_build_status(const shared::ChannelsRoot& root,
                                                      shared::ChannelState state,
                                                      std::optional<std::string> last_error) {
  return shared::stored_config_status(
      load_wechat_stored_config(root.channels_dir), root, state, std::move(last_error),
      [](const WechatStoredConfig& c, std::string_view secret) {
        return shared::channel_config_view(kWechatPlatform, c.bot.ilink_user_id, secret, c.bot.ilink_bot_id,
                                           shared::RobotCodeSource::Registration, "WECHAT_ILINK_SCAN",
                                           c.metadata.created_at, c.metadata.updated_at);
      });
}

}  // namespace

shared::ImPlatformDescriptor wechat_platform_descriptor() {
  shared::ImPlatformDescriptor d;
  d.platform = kWechatPlatform;
  d.display_name = "WeChat";
  d.store_name = "WeChat";
  d.secret_unavailable_text = "WeChat bot_token is marked SecureStorage but SecureStorage is unavailable";
  d.capabilities = {{0, 0, 0, 1, 0, 1, 0, 3}};
  d.view_position = 2;
  d.build_status = wechat_build_status;
  shared::use_stored_config_hooks<load_wechat_stored_config, save_wechat_stored_config>(
      d, false);
  // Its secret is never shown.
  return d;
}

}  // namespace tarvo::connector::im::wechat
