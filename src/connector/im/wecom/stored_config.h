#pragma once
// WeCom's stored configuration: its "config.json" in the signed-in user's channels folder, read, checked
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
#include "connector/im/shared/config_store.h"
#include "connector/im/wecom/platform_id.h"

namespace tarvo::connector::im::wecom {

struct WecomStoredCredentials {
  std::string bot_id;
  std::string secret_encrypted;
  shared::CredentialStorageMode secret_storage = shared::CredentialStorageMode::SecureStorage;
  shared::StoredSecret stored_secret() const { return {secret_encrypted, secret_storage}; }
  static auto json_record() {
    using tarvo::field;
    using C = WecomStoredCredentials;
    return tarvo::record("WecomStoredCredentials", field("botId", &C::bot_id),
                         field("secretEncrypted", &C::secret_encrypted),
                         field("secretStorage", &C::secret_storage));
  }
  bool operator==(const WecomStoredCredentials&) const = default;
};
struct WecomStoredConfig {
  static constexpr runtime::events::ImPlatform kPlatform = kWecomPlatform;
  std::uint32_t schema_version = 1;
  runtime::events::ImPlatform platform = kPlatform;
  bool configured = true;
  bool enabled = true;
  WecomStoredCredentials credentials;
  std::optional<std::string> display_name;
  shared::StoredMetadata metadata;
  static auto json_record() {
    using tarvo::field;
    using T = WecomStoredConfig;
    return tarvo::record("WecomStoredConfig", field("schemaVersion", &T::schema_version),
                         field("platform", &T::platform), field("configured", &T::configured),
                         field("enabled", &T::enabled), field("credentials", &T::credentials),
                         field("displayName", &T::display_name).skip_if_none(),
                         field("metadata", &T::metadata));
  }
  bool operator==(const WecomStoredConfig&) const = default;
};

// None when the file cannot be looked at; the read error, "Failed to parse <path>" with the reader's cause,
// or the validator's first failure otherwise. A broken file is never repaired, replaced or deleted.
Result<std::optional<WecomStoredConfig>> load_wecom_stored_config(const std::filesystem::path& channels_dir);
Status validate_wecom_stored_config(const WecomStoredConfig& config);
// Validates (a failure writes nothing), then writes through a flushed temporary file and a rename.
Status save_wecom_stored_config(const std::filesystem::path& channels_dir, const WecomStoredConfig& config);

}  // namespace tarvo::connector::im::wecom
