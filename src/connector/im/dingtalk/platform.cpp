#include "connector/im/dingtalk/platform.h"

#include <string_view>

#include "connector/im/dingtalk/platform_id.h"
#include "connector/im/dingtalk/stored_config.h"

namespace tarvo::connector::im::dingtalk {
namespace {

// The card's config from the stored record and its shown secret.
constexpr auto kDingtalkConfigView = [](const DingtalkStoredConfig& c, std::string_view secret) {
  shared::ChannelConfigView config = shared::channel_config_view(
      kDingtalkPlatform, c.credentials.app_key, secret, c.bot.robot_code, c.bot.robot_code_source,
      c.registration.source, c.metadata.created_at, c.metadata.updated_at);
  config.agent_id = c.registration.agent_id;
  config.corp_id = c.registration.corp_id;
  config.mode = c.registration.mode;
  config.unified_app_id = c.registration.unified_app_id;
  config.user_id = c.registration.user_id;
  return config;
};

}  // namespace

shared::ImPlatformDescriptor dingtalk_platform_descriptor() {
  shared::ImPlatformDescriptor d;
  d.platform = kDingtalkPlatform;
  d.display_name = "DingTalk";
  d.card_name = "钉钉";
  d.store_name = "DingTalk";
  d.secret_unavailable_text = "DingTalk AppSecret is marked SecureStorage but SecureStorage is unavailable";
  d.capabilities = {.streams_into_cards = true,
                    .formats_markdown = true,
                    .receives_files = true,
                    .group_chats = true,
                    .private_chats = true};
  d.view_position = 0;
  // A session webhook belongs to the one message it came with; a post through it answers that message only.
  d.answers_each_message = true;
  // A card is made under the outTrackId the program gives it, and DingTalk keeps one card per outTrackId:
  // made again under it, the card it made before is the one delivered, so a card whose answer a stop lost is
  // delivered again under its key. Its session-webhook posts take no key (told again: twice rather than never).
  d.delivery.cards_dedupe_by_key = true;
  shared::use_stored_config_hooks<load_dingtalk_stored_config, save_dingtalk_stored_config>(
      d, true, kDingtalkConfigView);
  return d;
}

}  // namespace tarvo::connector::im::dingtalk
