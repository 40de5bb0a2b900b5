#include "connector/im/telegram/stored_config.h"

#include "connector/im/shared/stored_record.h"

namespace tarvo::connector::im::telegram {

Status validate_telegram_stored_config(const TelegramStoredConfig& c) {
  return shared::record_rules(c, {{"credentials.bot_token_encrypted", &c.credentials.bot_token_encrypted},
                          {"bot.bot_id", &c.bot.bot_id},
                          {"bot.bot_username", &c.bot.bot_username},
                          {"metadata.created_at", &c.metadata.created_at},
                          {"metadata.updated_at", &c.metadata.updated_at}});
}

Result<std::optional<TelegramStoredConfig>> load_telegram_stored_config(const std::filesystem::path& channels_dir) {
  return shared::load_stored_record(channels_dir, &validate_telegram_stored_config);
}

Status save_telegram_stored_config(const std::filesystem::path& channels_dir, const TelegramStoredConfig& config) {
  return shared::save_stored_record(channels_dir, config, &validate_telegram_stored_config);
}

}  // namespace tarvo::connector::im::telegram
