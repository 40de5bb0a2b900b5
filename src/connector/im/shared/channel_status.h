#pragma once
// The card of one IM platform as the front end shows it: whether it is configured and enabled, its
// connection state, the last error and a summary of the stored credentials with the secret masked.
// Built from the platform's stored configuration and the connector's runtime state; answered as JSON
// with its keys sorted.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "connector/im/shared/config_store.h"

namespace tarvo::connector::im::shared {

enum class ChannelState {
  Unconfigured,
  Disconnected,
  Connecting,
  Connected,
  Reconnecting,
  ConfigError,
  NeedsReauth
};
// "unconfigured", "disconnected", "connecting", "connected", "reconnecting", "configError", "needsReauth".
const char* channel_state_text(ChannelState state);
std::optional<ChannelState> parse_channel_state(std::string_view text);

struct ChannelConfigView {
  runtime::events::ImPlatform platform;
  std::string app_key;
  std::string app_secret_masked;
  std::string robot_code;
  RobotCodeSource robot_code_source = RobotCodeSource::Registration;
  std::string source;
  std::optional<std::string> agent_id;
  std::optional<std::string> corp_id;
  std::optional<std::string> mode;
  std::optional<std::string> unified_app_id;
  std::optional<std::string> user_id;
  std::optional<std::uint32_t> provisioning_version;
  std::string created_at;
  std::string updated_at;
  bool operator==(const ChannelConfigView&) const = default;
};

struct ChannelStatusView {
  runtime::events::ImPlatform platform;
  bool configured = false;
  bool enabled = false;
  ChannelState connection = ChannelState::Unconfigured;
  std::optional<ChannelConfigView> config;
  std::optional<std::string> last_error;
  // How many answers (notices, failure texts) wait for the platform to take sends again.
  int answers_waiting = 0;
  bool operator==(const ChannelStatusView&) const = default;
};

// Where the builders read: the channels folder and the master key (none when it did not load).
struct ChannelsRoot {
  std::filesystem::path channels_dir;
  const storage::SecureStorage* master_key = nullptr;
};

// Twelve U+2022 and, for a secret of more than four characters (Unicode scalars), its last four.
std::string mask_channel_secret(std::string_view secret);

// The platform's view, as its descriptor builds it; fails with the loader's or the secret's error (WhatsApp
// never fails).
Result<ChannelStatusView> build_channel_status(const ChannelsRoot& root, runtime::events::ImPlatform platform,
                                               ChannelState state, std::optional<std::string> last_error);

// What the platforms build their views from.
// The view of a platform with nothing stored.
ChannelStatusView unconfigured_channel_status(runtime::events::ImPlatform platform);
// The view of a configured record; `enabled` chooses between the handed-in state and "disconnected".
ChannelStatusView configured_channel_status(runtime::events::ImPlatform platform, bool enabled,
                                            ChannelState state, ChannelConfigView config,
                                            std::optional<std::string> last_error);
// The config summary every platform shows, the secret masked.
ChannelConfigView channel_config_view(runtime::events::ImPlatform platform, std::string app_key,
                                      std::string_view secret, std::string robot_code,
                                      RobotCodeSource robot_source, std::string source,
                                      const std::string& created_at, const std::string& updated_at);
// Loads the record; no record is the unconfigured view, a record goes through `make`.
template <class Config, class Make>
Result<ChannelStatusView> channel_status_of(Result<std::optional<Config>> loaded,
                                            runtime::events::ImPlatform platform, Make make) {
  if (!loaded) return tl::unexpected(loaded.error());
  if (!*loaded) return unconfigured_channel_status(platform);
  return make(**loaded);
}

nlohmann::json serialize_channel_config_view(const ChannelConfigView& view);
// The eight keys, "lastConnectedAt" always null.
nlohmann::json serialize_channel_status(const ChannelStatusView& view);

}  // namespace tarvo::connector::im::shared
