#pragma once
// DingTalk's stored configuration: its "config.json" in the signed-in user's channels folder, read, checked
// and written by the shared store's rules (shared/config_store.h, shared/stored_record.h).
//
// Blocking: callers on the asynchronous runtime go through run_blocking.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record_decl.h"
#include "common/result.h"
#include "connector/im/dingtalk/platform_id.h"
#include "connector/im/shared/config_store.h"

namespace tarvo::connector::im::dingtalk {

struct DingtalkStoredCredentials {
  std::string app_key;
  std::string app_secret_encrypted;
  shared::CredentialStorageMode app_secret_storage = shared::CredentialStorageMode::SecureStorage;
  shared::StoredSecret stored_secret() const { return {app_secret_encrypted, app_secret_storage}; }
  static auto json_record() {
    using tarvo::field;
    using C = DingtalkStoredCredentials;
    return tarvo::record("DingtalkStoredCredentials", field("appKey", &C::app_key),
                         field("appSecretEncrypted", &C::app_secret_encrypted),
                         field("appSecretStorage", &C::app_secret_storage));
  }
  bool operator==(const DingtalkStoredCredentials&) const = default;
};
struct DingtalkStoredBot {
  std::string robot_code;
  shared::RobotCodeSource robot_code_source = shared::RobotCodeSource::Registration;
  static auto json_record() {
    using tarvo::field;
    using B = DingtalkStoredBot;
    return tarvo::record("DingtalkStoredBot", field("robotCode", &B::robot_code),
                         field("robotCodeSource", &B::robot_code_source));
  }
  bool operator==(const DingtalkStoredBot&) const = default;
};
inline constexpr const char* kDingtalkRegistrationSource = "RERI_ROVE";
struct DingtalkStoredRegistration {
  std::string source;
  std::optional<std::string> agent_id;
  std::optional<std::string> corp_id;
  std::optional<std::string> mode;
  std::optional<std::string> unified_app_id;
  std::optional<std::string> user_id;
  // Absent texts are written as null.
  static auto json_record() {
    using tarvo::field;
    using R = DingtalkStoredRegistration;
    return tarvo::record("DingtalkStoredRegistration", field("source", &R::source),
                         field("agentId", &R::agent_id), field("corpId", &R::corp_id),
                         field("mode", &R::mode), field("unifiedAppId", &R::unified_app_id),
                         field("userId", &R::user_id));
  }
  bool operator==(const DingtalkStoredRegistration&) const = default;
};
struct DingtalkStoredConfig {
  static constexpr runtime::events::ImPlatform kPlatform = kDingtalkPlatform;
  std::uint32_t schema_version = 1;
  runtime::events::ImPlatform platform = kPlatform;
  bool configured = true;
  bool enabled = true;
  DingtalkStoredCredentials credentials;
  DingtalkStoredBot bot;
  DingtalkStoredRegistration registration;
  shared::StoredMetadata metadata;
  static auto json_record() {
    using tarvo::field;
    using T = DingtalkStoredConfig;
    return tarvo::record("DingtalkStoredConfig", field("schemaVersion", &T::schema_version),
                         field("platform", &T::platform), field("configured", &T::configured),
                         field("enabled", &T::enabled), field("credentials", &T::credentials),
                         field("bot", &T::bot), field("registration", &T::registration),
                         field("metadata", &T::metadata));
  }
  bool operator==(const DingtalkStoredConfig&) const = default;
};

// None when the file cannot be looked at; the read error, "Failed to parse <path>" with the reader's cause,
// or the validator's first failure otherwise. A broken file is never repaired, replaced or deleted.
Result<std::optional<DingtalkStoredConfig>> load_dingtalk_stored_config(const std::filesystem::path& channels_dir);
Status validate_dingtalk_stored_config(const DingtalkStoredConfig& config);
// Validates (a failure writes nothing), then writes through a flushed temporary file and a rename.
Status save_dingtalk_stored_config(const std::filesystem::path& channels_dir, const DingtalkStoredConfig& config);
std::filesystem::path dingtalk_config_path(const std::filesystem::path& channels_dir);

}  // namespace tarvo::connector::im::dingtalk
