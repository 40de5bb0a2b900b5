/*
 * Ties DingTalk's configuration record to the shared store: it supplies the path and the rules,
 * and the shared code does the reading and writing. Loading and saving pass the same validator, so
 * a rule added there also applies to files saved earlier.
 */
#include "connector/im/dingtalk/stored_config.h"

#include "connector/im/dingtalk/platform_id.h"
#include "connector/im/shared/stored_record.h"

namespace tarvo::connector::im::dingtalk {

std::filesystem::path dingtalk_config_path(const std::filesystem::path& channels_dir) {
  return shared::channel_config_path(channels_dir, kDingtalkPlatform);
}

// Checks run in order and the first failure is returned, so the shared record rules speak before
// the DingTalk ones.
Status validate_dingtalk_stored_config(const DingtalkStoredConfig& c) {
  constexpr runtime::events::ImPlatform P = DingtalkStoredConfig::kPlatform;
  if (Status st = shared::record_rules(c, {{"credentials.app_key", &c.credentials.app_key},
                                   {"credentials.app_secret_encrypted", &c.credentials.app_secret_encrypted},
                                   {"bot.robot_code", &c.bot.robot_code},
                                   {"registration.source", &c.registration.source}});
      !st)
    return st;
  const auto& r = c.registration;
  // Both or neither: a corp_id without a user_id compares true with false and fails.
  if (r.corp_id.has_value() != r.user_id.has_value())
    return fail("registration.corp_id and registration.user_id must be stored together");
  const std::pair<const char*, const std::optional<std::string>*> optional_texts[] = {
      {"registration.corp_id", &r.corp_id},
      {"registration.agent_id", &r.agent_id},
      {"registration.mode", &r.mode},
      {"registration.unified_app_id", &r.unified_app_id},
      {"registration.user_id", &r.user_id}};
  // An absent text is fine, but one that is present must not be blank; an empty agent_id is
  // refused where a null one passes.
  for (const auto& [name, value] : optional_texts)
    if (*value)
      if (Status st = shared::first_blank(P, {{name, &**value}}); !st) return st;
  // The match is exact, including case, so changing the constant makes configurations stored with
  // the old value fail to load.
  if (r.source != kDingtalkRegistrationSource)
    return fail(std::string("Invalid DingTalk config registration.source: expected ") +
                kDingtalkRegistrationSource + ", got " + r.source);
  return shared::first_blank(
      P, {{"metadata.created_at", &c.metadata.created_at}, {"metadata.updated_at", &c.metadata.updated_at}});
}

Result<std::optional<DingtalkStoredConfig>> load_dingtalk_stored_config(const std::filesystem::path& channels_dir) {
  return shared::load_stored_record(channels_dir, &validate_dingtalk_stored_config);
}

Status save_dingtalk_stored_config(const std::filesystem::path& channels_dir, const DingtalkStoredConfig& config) {
  return shared::save_stored_record(channels_dir, config, &validate_dingtalk_stored_config);
}

}  // namespace tarvo::connector::im::dingtalk
