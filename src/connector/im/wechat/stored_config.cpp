#include "connector/im/wechat/stored_config.h"

#include "connector/im/shared/stored_record.h"

namespace tarvo::connector::im::wechat {

Status validate_wechat_stored_config(const WechatStoredConfig& c) {
  return shared::record_rules(c, {{"credentials.bot_token_encrypted", &c.credentials.bot_token_encrypted},
                          {"bot.ilink_bot_id", &c.bot.ilink_bot_id},
                          {"bot.ilink_user_id", &c.bot.ilink_user_id},
                          {"bot.effective_base_url", &c.bot.effective_base_url},
                          {"metadata.created_at", &c.metadata.created_at},
                          {"metadata.updated_at", &c.metadata.updated_at}});
}

Result<std::optional<WechatStoredConfig>> load_wechat_stored_config(const std::filesystem::path& channels_dir) {
  return shared::load_stored_record(channels_dir, &validate_wechat_stored_config);
}

Status save_wechat_stored_config(const std::filesystem::path& channels_dir, const WechatStoredConfig& config) {
  return shared::save_stored_record(channels_dir, config, &validate_wechat_stored_config);
}

}  // namespace tarvo::connector::im::wechat
