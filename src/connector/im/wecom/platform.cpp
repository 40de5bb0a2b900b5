#include "connector/im/wecom/platform.h"

#include <string_view>

#include "connector/im/wecom/platform_id.h"
#include "connector/im/wecom/stored_config.h"

namespace tarvo::connector::im::wecom {
namespace {

// The card's config from the stored record and its shown secret.
constexpr auto kWecomConfigView = [](const WecomStoredConfig& c, std::string_view secret) {
  return shared::channel_config_view(kWecomPlatform, c.credentials.bot_id, secret, "",
                                     shared::RobotCodeSource::AppKeyFallback, "WECOM_AIBOT_MANUAL",
                                     c.metadata.created_at, c.metadata.updated_at);
};

}  // namespace

shared::ImPlatformDescriptor wecom_platform_descriptor() {
  shared::ImPlatformDescriptor d;
  d.platform = kWecomPlatform;
  d.display_name = "WeCom";
  d.card_name = "企业微信";
  d.store_name = "Wecom";
  d.secret_unavailable_text = "Wecom secret is marked SecureStorage but SecureStorage is unavailable";
  d.capabilities = {.formats_markdown = true,
                    .receives_files = true,
                    .group_chats = true,
                    .private_chats = true,
                    .sign_in = shared::ImSignIn::BotToken};
  d.view_position = 3;
  shared::use_stored_config_hooks<load_wecom_stored_config, save_wecom_stored_config>(d, true,
                                                                                      kWecomConfigView);
  return d;
}

}  // namespace tarvo::connector::im::wecom
