#pragma once
// Feishu's stored configuration: its "config.json" in the signed-in user's channels folder, read, checked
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
#include "connector/im/feishu/platform_id.h"
#include "connector/im/shared/config_store.h"

namespace tarvo::connector::im::feishu {

struct FeishuStoredCredentials {
  std::string app_id;
  std::string app_secret_encrypted;
  shared::CredentialStorageMode app_secret_storage = shared::CredentialStorageMode::SecureStorage;
  shared::StoredSecret stored_secret() const { return {app_secret_encrypted, app_secret_storage}; }
  static auto json_record() {
    using tarvo::field;
    using C = FeishuStoredCredentials;
    return tarvo::record("FeishuStoredCredentials", field("appId", &C::app_id),
                         field("appSecretEncrypted", &C::app_secret_encrypted),
                         field("appSecretStorage", &C::app_secret_storage));
  }
  bool operator==(const FeishuStoredCredentials&) const = default;
};
struct FeishuStoredMetadata {
  std::string created_at;
  std::string updated_at;
  std::uint32_t provisioning_version = 0;
  static auto json_record() {
    using tarvo::field;
    using M = FeishuStoredMetadata;
    return tarvo::record("FeishuStoredMetadata", field("createdAt", &M::created_at),
                         field("updatedAt", &M::updated_at),
                         field("provisioningVersion", &M::provisioning_version).or_default());
  }
  bool operator==(const FeishuStoredMetadata&) const = default;
};
struct FeishuStoredConfig {
  static constexpr runtime::events::ImPlatform kPlatform = kFeishuPlatform;
  std::uint32_t schema_version = 1;
  runtime::events::ImPlatform platform = kPlatform;
  bool configured = true;
  bool enabled = true;
  FeishuStoredCredentials credentials;
  FeishuStoredMetadata metadata;
  static auto json_record() {
    using tarvo::field;
    using T = FeishuStoredConfig;
    return tarvo::record("FeishuStoredConfig", field("schemaVersion", &T::schema_version),
                         field("platform", &T::platform), field("configured", &T::configured),
                         field("enabled", &T::enabled), field("credentials", &T::credentials),
                         field("metadata", &T::metadata));
  }
  bool operator==(const FeishuStoredConfig&) const = default;
};

// None when the file cannot be looked at; the read error, "Failed to parse <path>" with the reader's cause,
// or the validator's first failure otherwise. A broken file is never repaired, replaced or deleted.
Result<std::optional<FeishuStoredConfig>> load_feishu_stored_config(const std::filesystem::path& channels_dir);
Status validate_feishu_stored_config(const FeishuStoredConfig& config);
// Validates (a failure writes nothing), then writes through a flushed temporary file and a rename.
Status save_feishu_stored_config(const std::filesystem::path& channels_dir, const FeishuStoredConfig& config);

}  // namespace tarvo::connector::im::feishu
