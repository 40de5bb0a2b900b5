#include "connector/im/feishu/stored_config.h"

#include "connector/im/shared/stored_record.h"

namespace tarvo::connector::im::feishu {

Status validate_feishu_stored_config(const FeishuStoredConfig& c) {
  return shared::record_rules(c, {{"credentials.app_id", &c.credentials.app_id},
                          {"credentials.app_secret_encrypted", &c.credentials.app_secret_encrypted},
                          {"metadata.created_at", &c.metadata.created_at},
                          {"metadata.updated_at", &c.metadata.updated_at}});
}

Result<std::optional<FeishuStoredConfig>> load_feishu_stored_config(const std::filesystem::path& channels_dir) {
  return shared::load_stored_record(channels_dir, &validate_feishu_stored_config);
}

Status save_feishu_stored_config(const std::filesystem::path& channels_dir, const FeishuStoredConfig& config) {
  return shared::save_stored_record(channels_dir, config, &validate_feishu_stored_config);
}

}  // namespace tarvo::connector::im::feishu
