#include "connector/im/feishu/platform.h"

#include <string_view>

#include "connector/im/feishu/platform_id.h"
#include "connector/im/feishu/stored_config.h"

namespace tarvo::connector::im::feishu {
namespace {

// The card's config from the stored record and its shown secret.
constexpr auto kFeishuConfigView = [](const FeishuStoredConfig& c, std::string_view secret) {
  shared::ChannelConfigView config = shared::channel_config_view(
      kFeishuPlatform, c.credentials.app_id, secret, "", shared::RobotCodeSource::AppKeyFallback,
      "FEISHU_DEVICE_CODE", c.metadata.created_at, c.metadata.updated_at);
  config.provisioning_version = c.metadata.provisioning_version;
  return config;
};

}  // namespace

shared::ImPlatformDescriptor feishu_platform_descriptor() {
  shared::ImPlatformDescriptor d;
  // A text or card delivery under the same uuid shows once within the hour.
  d.delivery.dedupes_by_key = true;
  d.platform = kFeishuPlatform;
  d.display_name = "Feishu";
  d.card_name = "飞书";
  d.store_name = "Feishu";
  d.secret_unavailable_text = "Feishu AppSecret is marked SecureStorage but SecureStorage is unavailable";
  d.capabilities = {.streams_into_cards = true,
                    .formats_markdown = true,
                    .receives_files = true,
                    .group_chats = true,
                    .private_chats = true};
  d.view_position = 1;
  shared::use_stored_config_hooks<load_feishu_stored_config, save_feishu_stored_config>(d, true,
                                                                                        kFeishuConfigView);
  return d;
}

}  // namespace tarvo::connector::im::feishu
