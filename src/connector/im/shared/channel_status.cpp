#include "connector/im/shared/channel_status.h"

#include "common/unicode.h"
#include "connector/im/shared/platform_descriptor.h"

namespace tarvo::connector::im::shared {

ChannelStatusView configured_channel_status(runtime::events::ImPlatform platform, bool enabled,
                                            ChannelState state, ChannelConfigView config,
                                            std::optional<std::string> last_error) {
  ChannelStatusView view;
  view.platform = platform;
  view.configured = true;
  view.enabled = enabled;
  view.connection = enabled ? state : ChannelState::Disconnected;
  view.config = std::move(config);
  view.last_error = std::move(last_error);
  return view;
}

ChannelStatusView unconfigured_channel_status(runtime::events::ImPlatform platform) {
  ChannelStatusView view;
  view.platform = platform;
  return view;
}

ChannelConfigView channel_config_view(runtime::events::ImPlatform platform, std::string app_key,
                                      std::string_view secret, std::string robot_code,
                                      RobotCodeSource robot_source, std::string source,
                                      const std::string& created_at, const std::string& updated_at) {
  ChannelConfigView c;
  c.platform = platform;
  c.app_key = std::move(app_key);
  c.app_secret_masked = mask_channel_secret(secret);
  c.robot_code = std::move(robot_code);
  c.robot_code_source = robot_source;
  c.source = std::move(source);
  c.created_at = created_at;
  c.updated_at = updated_at;
  return c;
}

const char* channel_state_text(ChannelState state) {
  switch (state) {
    case ChannelState::Unconfigured:
      return "unconfigured";
    case ChannelState::Disconnected:
      return "disconnected";
    case ChannelState::Connecting:
      return "connecting";
    case ChannelState::Connected:
      return "connected";
    case ChannelState::Reconnecting:
      return "reconnecting";
    case ChannelState::ConfigError:
      return "configError";
    case ChannelState::NeedsReauth:
      return "needsReauth";
  }
  return "unconfigured";
}

std::optional<ChannelState> parse_channel_state(std::string_view text) {
  for (int i = 0; i <= static_cast<int>(ChannelState::NeedsReauth); ++i)
    if (text == channel_state_text(static_cast<ChannelState>(i))) return static_cast<ChannelState>(i);
  return std::nullopt;
}

std::string mask_channel_secret(std::string_view secret) {
  std::string out;
  for (int i = 0; i < 12; ++i) out += "\u2022";
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < secret.size();) {
    starts.push_back(pos);
    (void)unicode::next_scalar(secret, pos);
  }
  if (starts.size() > 4) out += secret.substr(starts[starts.size() - 4]);
  return out;
}

Result<ChannelStatusView> build_channel_status(const ChannelsRoot& root, runtime::events::ImPlatform platform,
                                               ChannelState state, std::optional<std::string> last_error) {
  return im_platform_descriptor(platform).build_status(root, state, std::move(last_error));
}

nlohmann::json serialize_channel_config_view(const ChannelConfigView& v) {
  nlohmann::json j = {{"platform", std::string(enum_name(v.platform))},
                      {"appKey", v.app_key},
                      {"appSecretMasked", v.app_secret_masked},
                      {"robotCode", v.robot_code},
                      {"robotCodeSource", std::string(robot_code_source_text(v.robot_code_source))},
                      {"source", v.source},
                      {"createdAt", v.created_at},
                      {"updatedAt", v.updated_at}};
  const std::pair<const char*, const std::optional<std::string>*> optional_texts[] = {
      {"agentId", &v.agent_id},
      {"corpId", &v.corp_id},
      {"mode", &v.mode},
      {"unifiedAppId", &v.unified_app_id},
      {"userId", &v.user_id}};
  for (const auto& [key, value] : optional_texts)
    if (*value) j[key] = **value;
  if (v.provisioning_version) j["provisioningVersion"] = *v.provisioning_version;
  return j;
}

nlohmann::json serialize_channel_status(const ChannelStatusView& v) {
  return nlohmann::json{{"platform", std::string(enum_name(v.platform))},
                        {"capability", "available"},
                        {"configured", v.configured},
                        {"enabled", v.enabled},
                        {"connection", channel_state_text(v.connection)},
                        {"config", v.config ? serialize_channel_config_view(*v.config) : nlohmann::json()},
                        {"lastConnectedAt", nullptr},
                        {"lastError", v.last_error ? nlohmann::json(*v.last_error) : nlohmann::json()},
                        {"answersWaiting", v.answers_waiting}};
}

}  // namespace tarvo::connector::im::shared
