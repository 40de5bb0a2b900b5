#pragma once
// WeChat's stored configuration: its "config.json" in the signed-in user's channels folder, read, checked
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
#include "connector/im/wechat/platform_id.h"

namespace tarvo::connector::im::wechat {

struct WechatStoredCredentials {
  std::string bot_token_encrypted;
  shared::CredentialStorageMode bot_token_storage = shared::CredentialStorageMode::SecureStorage;
  shared::StoredSecret stored_secret() const { return {bot_token_encrypted, bot_token_storage}; }
  static auto json_record() {
    using tarvo::field;
    using C = WechatStoredCredentials;
    return tarvo::record("WechatStoredCredentials", field("botTokenEncrypted", &C::bot_token_encrypted),
                         field("botTokenStorage", &C::bot_token_storage));
  }
  bool operator==(const WechatStoredCredentials&) const = default;
};
struct WechatStoredBot {
  std::string ilink_bot_id;
  std::string ilink_user_id;
  std::string effective_base_url;
  static auto json_record() {
    using tarvo::field;
    using B = WechatStoredBot;
    return tarvo::record("WechatStoredBot", field("ilinkBotId", &B::ilink_bot_id),
                         field("ilinkUserId", &B::ilink_user_id),
                         field("effectiveBaseUrl", &B::effective_base_url));
  }
  bool operator==(const WechatStoredBot&) const = default;
};
struct WechatStoredConfig {
  static constexpr runtime::events::ImPlatform kPlatform = kWechatPlatform;
  std::uint32_t schema_version = 1;
  runtime::events::ImPlatform platform = kPlatform;
  bool configured = true;
  bool enabled = true;
  WechatStoredCredentials credentials;
  WechatStoredBot bot;
  shared::StoredMetadata metadata;
  static auto json_record() {
    using tarvo::field;
    using T = WechatStoredConfig;
    return tarvo::record("WechatStoredConfig", field("schemaVersion", &T::schema_version),
                         field("platform", &T::platform), field("configured", &T::configured),
                         field("enabled", &T::enabled), field("credentials", &T::credentials),
                         field("bot", &T::bot), field("metadata", &T::metadata));
  }
  bool operator==(const WechatStoredConfig&) const = default;
};

// None when the file cannot be looked at; the read error, "Failed to parse <path>" with the reader's cause,
// or the validator's first failure otherwise. A broken file is never repaired, replaced or deleted.
Result<std::optional<WechatStoredConfig>> load_wechat_stored_config(const std::filesystem::path& channels_dir);
Status validate_wechat_stored_config(const WechatStoredConfig& config);
// Validates (a failure writes nothing), then writes through a flushed temporary file and a rename.
Status save_wechat_stored_config(const std::filesystem::path& channels_dir, const WechatStoredConfig& config);

}  // namespace tarvo::connector::im::wechat
