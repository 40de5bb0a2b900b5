#pragma once
// The IM channels' stored configurations: one "config.json" per platform in the signed-in user's channels
// folder. Each platform's record, its loader, validator and saver are in its folder
// (connector/im/<platform>/stored_config.h); this is what they share: the secret kept encrypted with the
// master key (a new secret is never written in the clear), the file's place, the names in messages and the
// metadata. The rules a record is read, checked and written by are in stored_record.h.
//
// Blocking: callers on the asynchronous runtime go through run_blocking.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// The platform's name in this store's messages (its descriptor's `store_name`).
const char* channel_platform_name(runtime::events::ImPlatform platform);
// "<Name> channel is not configured".
std::string channel_not_configured_text(runtime::events::ImPlatform platform);

// <channels folder>/<platform's folder>/config.json.
std::filesystem::path channel_config_path(const std::filesystem::path& channels_dir,
                                          runtime::events::ImPlatform platform);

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

// Where a channel's robot code came from, as its card and stored record say.
enum class RobotCodeSource { Registration, AppKeyFallback };
inline auto json_enum(RobotCodeSource) {
  using S = RobotCodeSource;
  return tarvo::enum_names<S>({{S::Registration, "registration"}, {S::AppKeyFallback, "appKeyFallback"}});
}
std::string_view robot_code_source_text(RobotCodeSource source);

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

}  // namespace tarvo::connector::im::shared
