#pragma once
// The IM channels' stored configurations: one "config.json" per platform in the signed-in user's channels
// folder, read and validated the same way for DingTalk, Feishu, WeChat, WeCom and Telegram (schema,
// platform, configured, then the required texts in the record's order), written in the record's key order
// through a temporary file that is flushed and renamed, so a crash never leaves a torn file. The channel
// secret is stored encrypted with the master key; a new secret is never written in the clear. WhatsApp's
// file has its own lax reader and keeps no secret.
//
// Blocking: callers on the asynchronous runtime go through run_blocking.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_record_decl.h"
#include "common/result.h"
#include "runtime/events/pending_item.h"

namespace tarvo::storage {
class SecureStorage;
}

namespace tarvo::connector::im::shared {

// How a stored secret is kept: encrypted with the master key, or (only in records that already hold it)
// in the clear.
enum class CredentialStorageMode { SecureStorage, PlaintextFallback };
inline auto json_enum(CredentialStorageMode) {
  using M = CredentialStorageMode;
  return tarvo::enum_names<M>(
      {{M::SecureStorage, "secureStorage"}, {M::PlaintextFallback, "plaintextFallback"}});
}
std::string_view credential_storage_mode_text(CredentialStorageMode mode);  // "secureStorage", ...

// The secret encrypted with the master key; without a master key nothing may be stored, so it fails.
Result<std::pair<std::string, CredentialStorageMode>> protect_channel_secret(
    const storage::SecureStorage* master_key, std::string_view secret);
// The stored secret's value: in the clear as kept, or decrypted; the platform's text when the master key
// is missing for an encrypted one.
Result<std::string> resolve_stored_secret(std::string_view stored, CredentialStorageMode mode,
                                          const storage::SecureStorage* master_key,
                                          runtime::events::ImPlatform platform);

// A stored secret as kept: the stored text and how it is kept.
struct StoredSecret {
  std::string_view stored;
  CredentialStorageMode mode;
};

// "DingTalk", "Feishu", "WeChat", "Wecom", "Telegram", "WhatsApp": the names in this store's messages.
const char* channel_platform_name(runtime::events::ImPlatform platform);
// "<Name> channel is not configured".
std::string channel_not_configured_text(runtime::events::ImPlatform platform);

std::filesystem::path channel_config_path(const std::filesystem::path& channels_dir,
                                          runtime::events::ImPlatform platform);
std::filesystem::path dingtalk_config_path(const std::filesystem::path& channels_dir);

struct StoredMetadata {
  std::string created_at;
  std::string updated_at;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("StoredMetadata", field("createdAt", &StoredMetadata::created_at),
                         field("updatedAt", &StoredMetadata::updated_at));
  }
  bool operator==(const StoredMetadata&) const = default;
};

// ---- Telegram ----
struct TelegramStoredCredentials {
  std::string bot_token_encrypted;
  CredentialStorageMode bot_token_storage = CredentialStorageMode::SecureStorage;
  StoredSecret stored_secret() const { return {bot_token_encrypted, bot_token_storage}; }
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
  static constexpr runtime::events::ImPlatform kPlatform = runtime::events::ImPlatform::Telegram;
  std::uint32_t schema_version = 1;
  runtime::events::ImPlatform platform = kPlatform;
  bool configured = true;
  bool enabled = true;
  TelegramStoredCredentials credentials;
  TelegramBotInfo bot;
  std::vector<AllowlistEntry> allowlist;
  StoredMetadata metadata;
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

// ---- WeCom and WeChat ----
struct WecomStoredCredentials {
  std::string bot_id;
  std::string secret_encrypted;
  CredentialStorageMode secret_storage = CredentialStorageMode::SecureStorage;
  StoredSecret stored_secret() const { return {secret_encrypted, secret_storage}; }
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
  static constexpr runtime::events::ImPlatform kPlatform = runtime::events::ImPlatform::Wecom;
  std::uint32_t schema_version = 1;
  runtime::events::ImPlatform platform = kPlatform;
  bool configured = true;
  bool enabled = true;
  WecomStoredCredentials credentials;
  std::optional<std::string> display_name;
  StoredMetadata metadata;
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
struct WechatStoredCredentials {
  std::string bot_token_encrypted;
  CredentialStorageMode bot_token_storage = CredentialStorageMode::SecureStorage;
  StoredSecret stored_secret() const { return {bot_token_encrypted, bot_token_storage}; }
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
  static constexpr runtime::events::ImPlatform kPlatform = runtime::events::ImPlatform::Wechat;
  std::uint32_t schema_version = 1;
  runtime::events::ImPlatform platform = kPlatform;
  bool configured = true;
  bool enabled = true;
  WechatStoredCredentials credentials;
  WechatStoredBot bot;
  StoredMetadata metadata;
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

// ---- Feishu and DingTalk ----
struct FeishuStoredCredentials {
  std::string app_id;
  std::string app_secret_encrypted;
  CredentialStorageMode app_secret_storage = CredentialStorageMode::SecureStorage;
  StoredSecret stored_secret() const { return {app_secret_encrypted, app_secret_storage}; }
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
  static constexpr runtime::events::ImPlatform kPlatform = runtime::events::ImPlatform::Feishu;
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

enum class RobotCodeSource { Registration, AppKeyFallback };
inline auto json_enum(RobotCodeSource) {
  using S = RobotCodeSource;
  return tarvo::enum_names<S>({{S::Registration, "registration"}, {S::AppKeyFallback, "appKeyFallback"}});
}
std::string_view robot_code_source_text(RobotCodeSource source);

struct DingtalkStoredCredentials {
  std::string app_key;
  std::string app_secret_encrypted;
  CredentialStorageMode app_secret_storage = CredentialStorageMode::SecureStorage;
  StoredSecret stored_secret() const { return {app_secret_encrypted, app_secret_storage}; }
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
  RobotCodeSource robot_code_source = RobotCodeSource::Registration;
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
  static constexpr runtime::events::ImPlatform kPlatform = runtime::events::ImPlatform::Dingtalk;
  std::uint32_t schema_version = 1;
  runtime::events::ImPlatform platform = kPlatform;
  bool configured = true;
  bool enabled = true;
  DingtalkStoredCredentials credentials;
  DingtalkStoredBot bot;
  DingtalkStoredRegistration registration;
  StoredMetadata metadata;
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

// ---- WhatsApp ----
struct WhatsAppChannelConfig {
  std::uint32_t schema_version = 1;
  std::string jid;
  std::string push_name;
  std::string paired_at;
  std::optional<std::vector<std::string>> allow_from;
  bool enabled = true;
  static auto json_record() {
    using tarvo::field;
    using W = WhatsAppChannelConfig;
    return tarvo::record("WhatsAppChannelConfig", field("schemaVersion", &W::schema_version),
                         field("jid", &W::jid), field("pushName", &W::push_name),
                         field("pairedAt", &W::paired_at), field("allowFrom", &W::allow_from).skip_if_none(),
                         field("enabled", &W::enabled).or_default());
  }
  bool operator==(const WhatsAppChannelConfig&) const = default;
};

// Loaders: none when the file cannot be looked at; the read error, "Failed to parse <path>" with the reader's
// cause, or the validator's first failure otherwise. A broken file is never repaired, replaced or deleted.
Result<std::optional<TelegramStoredConfig>> load_telegram_stored_config(
    const std::filesystem::path& channels_dir);
Result<std::optional<WecomStoredConfig>> load_wecom_stored_config(const std::filesystem::path& channels_dir);
Result<std::optional<WechatStoredConfig>> load_wechat_stored_config(
    const std::filesystem::path& channels_dir);
Result<std::optional<FeishuStoredConfig>> load_feishu_stored_config(
    const std::filesystem::path& channels_dir);
Result<std::optional<DingtalkStoredConfig>> load_dingtalk_stored_config(
    const std::filesystem::path& channels_dir);

Status validate_telegram_stored_config(const TelegramStoredConfig& config);
Status validate_wecom_stored_config(const WecomStoredConfig& config);
Status validate_wechat_stored_config(const WechatStoredConfig& config);
Status validate_feishu_stored_config(const FeishuStoredConfig& config);
Status validate_dingtalk_stored_config(const DingtalkStoredConfig& config);

// Savers: validate (a failure writes nothing), create the folder, write ".config.json.<pid>.<ns>.tmp",
// flush it and rename it over config.json.
Status save_telegram_stored_config(const std::filesystem::path& channels_dir,
                                   const TelegramStoredConfig& config);
Status save_wecom_stored_config(const std::filesystem::path& channels_dir, const WecomStoredConfig& config);
Status save_wechat_stored_config(const std::filesystem::path& channels_dir, const WechatStoredConfig& config);
Status save_feishu_stored_config(const std::filesystem::path& channels_dir, const FeishuStoredConfig& config);
Status save_dingtalk_stored_config(const std::filesystem::path& channels_dir,
                                   const DingtalkStoredConfig& config);

// The value of a stored configuration's secret (the rule of resolve_stored_secret).
template <class Config>
Result<std::string> resolve_channel_secret(const storage::SecureStorage* master_key, const Config& config) {
  const StoredSecret secret = config.credentials.stored_secret();
  return resolve_stored_secret(secret.stored, secret.mode, master_key, Config::kPlatform);
}

// A loaded configuration with its secret's value.
template <class Config>
struct ConfiguredChannel {
  Config config;
  std::string secret;
};
// What a channel starts from: the loader's error, channel_not_configured_text when there is no record, or
// the secret's error.
template <class Config>
Result<ConfiguredChannel<Config>> with_channel_secret(Result<std::optional<Config>> loaded,
                                                      const storage::SecureStorage* master_key) {
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  if (!*loaded) return fail(channel_not_configured_text(Config::kPlatform));
  auto secret = resolve_channel_secret(master_key, **loaded);
  if (!secret) return tl::unexpected(std::move(secret.error()));
  return ConfiguredChannel<Config>{std::move(**loaded), std::move(*secret)};
}

// WhatsApp: none for a missing or empty file; nothing validated.
Result<std::optional<WhatsAppChannelConfig>> load_whatsapp_channel_config(const std::filesystem::path& path);
// The same bytes as the in-place writer gave, through a flushed temporary file and a rename.
Status save_whatsapp_channel_config(const std::filesystem::path& path, const WhatsAppChannelConfig& config);

}  // namespace tarvo::connector::im::shared
