#include "connector/im/wecom/stored_config.h"

#include "connector/im/shared/stored_record.h"

namespace tarvo::connector::im::wecom {

Status validate_wecom_stored_config(const WecomStoredConfig& c) {
  return shared::record_rules(c, {{"credentials.bot_id", &c.credentials.bot_id},
                          {"credentials.secret_encrypted", &c.credentials.secret_encrypted},
                          {"metadata.created_at", &c.metadata.created_at},
                          {"metadata.updated_at", &c.metadata.updated_at}});
}

Result<std::optional<WecomStoredConfig>> load_wecom_stored_config(const std::filesystem::path& channels_dir) {
  return shared::load_stored_record(channels_dir, &validate_wecom_stored_config);
}

Status save_wecom_stored_config(const std::filesystem::path& channels_dir, const WecomStoredConfig& config) {
  return shared::save_stored_record(channels_dir, config, &validate_wecom_stored_config);
}

}  // namespace tarvo::connector::im::wecom
