#include "connector/im/telegram/platform.h"

#include <string_view>

#include "connector/im/telegram/platform_id.h"
#include "connector/im/telegram/stored_config.h"

namespace tarvo::connector::im::telegram {
namespace {

// The card's config from the stored record and its shown secret.
constexpr auto kTelegramConfigView = [](const TelegramStoredConfig& c, std::string_view secret) {
  return shared::channel_config_view(kTelegramPlatform, c.bot.bot_username, secret, c.bot.bot_id,
                                     shared::RobotCodeSource::Registration, "TELEGRAM_BOT_TOKEN",
                                     c.metadata.created_at, c.metadata.updated_at);
};

}  // namespace

shared::ImPlatformDescriptor telegram_platform_descriptor() {
  shared::ImPlatformDescriptor d;
  d.platform = kTelegramPlatform;
  d.display_name = "Telegram";
  d.card_name = "Telegram";
  d.store_name = "Telegram";
  d.secret_unavailable_text = "Telegram bot_token marked SecureStorage but SecureStorage is unavailable";
  d.capabilities = {.streams_by_editing = true,
                    .formats_markdown = true,
                    .receives_files = true,
                    .private_chats = true,
                    .sign_in = shared::ImSignIn::BotToken};
  d.view_position = 4;
  d.answers_busy_with_notice = true;
  shared::use_stored_config_hooks<load_telegram_stored_config, save_telegram_stored_config>(
      d, true, kTelegramConfigView);
  return d;
}

}  // namespace tarvo::connector::im::telegram
