#pragma once
// Telegram's stored configuration: its "config.json" in the signed-in user's channels folder, read, checked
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
#include "connector/im/telegram/platform_id.h"

namespace tarvo::connector::im::telegram {

struct TelegramStoredCredentials {
  std::string bot_token_encrypted;
  shared::CredentialStorageMode bot_token_storage = shared::CredentialStorageMode::SecureStorage;
  shared::StoredSecret stored_secret() const { return {bot_token_encrypted, bot_token_storage}; }
  static auto json_record() {
    using tarvo::field;
    using C = TelegramStoredCredentials;
    return tarvo::record("TelegramStoredCredentials", field("botTokenEncrypted", &C::bot_token_encrypted),
                         field("botTokenStorage", &C::bot_token_storage));
  }
  bool operator==(const TelegramStoredCredentials&) const = default;
};
struct TelegramBotInfo {
  std::string bot_id;
  std::string bot_username;
  std::string bot_first_name;
  static auto json_record() {
    using tarvo::field;
    using B = TelegramBotInfo;
    return tarvo::record("TelegramBotInfo", field("botId", &B::bot_id),
                         field("botUsername", &B::bot_username), field("botFirstName", &B::bot_first_name));
  }
  bool operator==(const TelegramBotInfo&) const = default;
};
struct AllowlistEntry {
  std::int64_t user_id = 0;
  std::string first_name;
  std::optional<std::string> username;
  std::string paired_at;
  static auto json_record() {
    using tarvo::field;
    using A = AllowlistEntry;
    return tarvo::record("AllowlistEntry", field("userId", &A::user_id), field("firstName", &A::first_name),
                         field("username", &A::username).skip_if_none(), field("pairedAt", &A::paired_at));
  }
  bool operator==(const AllowlistEntry&) const = default;
};
struct TelegramStoredConfig {
  static constexpr runtime::events::ImPlatform kPlatform = kTelegramPlatform;
  std::uint32_t schema_version = 1;
  runtime::events::ImPlatform platform = kPlatform;
  bool configured = true;
  bool enabled = true;
  TelegramStoredCredentials credentials;
  TelegramBotInfo bot;
  std::vector<AllowlistEntry> allowlist;
  shared::StoredMetadata metadata;
  static auto json_record() {
    using tarvo::field;
    using T = TelegramStoredConfig;
    return tarvo::record("TelegramStoredConfig", field("schemaVersion", &T::schema_version),
                         field("platform", &T::platform), field("configured", &T::configured),
                         field("enabled", &T::enabled), field("credentials", &T::credentials),
                         field("bot", &T::bot), field("allowlist", &T::allowlist).or_default(),
                         field("metadata", &T::metadata));
  }
  bool operator==(const TelegramStoredConfig&) const = default;
};

// None when the file cannot be looked at; the read error, "Failed to parse <path>" with the reader's cause,
// or the validator's first failure otherwise. A broken file is never repaired, replaced or deleted.
Result<std::optional<TelegramStoredConfig>> load_telegram_stored_config(const std::filesystem::path& channels_dir);
Status validate_telegram_stored_config(const TelegramStoredConfig& config);
// Validates (a failure writes nothing), then writes through a flushed temporary file and a rename.
Status save_telegram_stored_config(const std::filesystem::path& channels_dir, const TelegramStoredConfig& config);

}  // namespace tarvo::connector::im::telegram
