#include "connector/im/shared/channel_status.h"

#include "common/unicode.h"
#include "logging/logging.h"

namespace tarvo::connector::im::shared {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::config_store";

// The view of a configured record; `enabled` chooses between the handed-in state and "disconnected".
ChannelStatusView configured_view(runtime::events::ImPlatform platform, bool enabled, ChannelState state,
                                  ChannelConfigView config, std::optional<std::string> last_error) {
  ChannelStatusView view;
  view.platform = platform;
  view.configured = true;
  view.enabled = enabled;
  view.connection = enabled ? state : ChannelState::Disconnected;
  view.config = std::move(config);
  view.last_error = std::move(last_error);
  return view;
}

ChannelStatusView unconfigured_view(runtime::events::ImPlatform platform) {
  ChannelStatusView view;
  view.platform = platform;
  return view;
}

ChannelConfigView base_config(runtime::events::ImPlatform platform, std::string app_key, std::string_view secret,
                              std::string robot_code, RobotCodeSource robot_source, std::string source,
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

// Loads the record; no record is the unconfigured view, a record goes through `make` with its secret.
template <class Config, class Make>
Result<ChannelStatusView> view_of(Result<std::optional<Config>> loaded, runtime::events::ImPlatform platform, Make make) {
  if (!loaded) return tl::unexpected(loaded.error());
  if (!*loaded) return unconfigured_view(platform);
  return make(**loaded);
}

}  // namespace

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

ChannelStatusView whatsapp_channel_status(const std::filesystem::path& channels_dir, ChannelState state,
                                          std::optional<std::string> last_error) {
  auto loaded = load_whatsapp_channel_config(channel_config_path(channels_dir, runtime::events::ImPlatform::Whatsapp));
  if (!loaded) TLOG_WARN(kTarget, "[whatsapp] read config.json failed: {}", loaded.error().full_text());
  ChannelStatusView view = unconfigured_view(runtime::events::ImPlatform::Whatsapp);
  if (loaded && *loaded) {
    view.configured = true;
    view.enabled = (*loaded)->enabled;
    view.connection = view.enabled ? state : ChannelState::Disconnected;
  }
  view.last_error = std::move(last_error);
  return view;
}

Result<ChannelStatusView> build_channel_status(const ChannelsRoot& root, runtime::events::ImPlatform platform,
                                               ChannelState state, std::optional<std::string> last_error) {
  const auto& dir = root.channels_dir;
  const storage::SecureStorage* key = root.master_key;
  switch (platform) {
    case runtime::events::ImPlatform::Whatsapp:
      return whatsapp_channel_status(dir, state, std::move(last_error));
    case runtime::events::ImPlatform::Telegram:
      return view_of(load_telegram_stored_config(dir), platform,
                     [&](const TelegramStoredConfig& c) -> Result<ChannelStatusView> {
                       auto secret = resolve_channel_secret(key, c);
                       if (!secret) return tl::unexpected(secret.error());
                       return configured_view(platform, c.enabled, state,
                                              base_config(platform, c.bot.bot_username, *secret, c.bot.bot_id,
                                                          RobotCodeSource::Registration, "TELEGRAM_BOT_TOKEN",
                                                          c.metadata.created_at, c.metadata.updated_at),
                                              std::move(last_error));
                     });
    case runtime::events::ImPlatform::Wechat:
      return view_of(load_wechat_stored_config(dir), platform,
                     [&](const WechatStoredConfig& c) -> Result<ChannelStatusView> {
                       auto secret = resolve_channel_secret(key, c);
                       if (!secret) return tl::unexpected(secret.error());
                       return configured_view(
                           platform, c.enabled, state,
                           base_config(platform, c.bot.ilink_user_id, *secret, c.bot.ilink_bot_id,
                                       RobotCodeSource::Registration, "WECHAT_ILINK_SCAN",
                                       c.metadata.created_at, c.metadata.updated_at),
                           std::move(last_error));
                     });
    case runtime::events::ImPlatform::Wecom:
      return view_of(
          load_wecom_stored_config(dir), platform,
          [&](const WecomStoredConfig& c) -> Result<ChannelStatusView> {
            auto secret = resolve_channel_secret(key, c);
            if (!secret) return tl::unexpected(secret.error());
            return configured_view(
                platform, c.enabled, state,
                base_config(platform, c.credentials.bot_id, *secret, "", RobotCodeSource::AppKeyFallback,
                            "WECOM_AIBOT_MANUAL", c.metadata.created_at, c.metadata.updated_at),
                std::move(last_error));
          });
    case runtime::events::ImPlatform::Feishu:
      return view_of(
          load_feishu_stored_config(dir), platform,
          [&](const FeishuStoredConfig& c) -> Result<ChannelStatusView> {
            auto secret = resolve_channel_secret(key, c);
            if (!secret) return tl::unexpected(secret.error());
            ChannelConfigView config =
                base_config(platform, c.credentials.app_id, *secret, "", RobotCodeSource::AppKeyFallback,
                            "FEISHU_DEVICE_CODE", c.metadata.created_at, c.metadata.updated_at);
            config.provisioning_version = c.metadata.provisioning_version;
            return configured_view(platform, c.enabled, state, std::move(config), std::move(last_error));
          });
    case runtime::events::ImPlatform::Dingtalk:
      break;
  }
  return view_of(load_dingtalk_stored_config(dir), runtime::events::ImPlatform::Dingtalk,
                 [&](const DingtalkStoredConfig& c) -> Result<ChannelStatusView> {
                   auto secret = resolve_channel_secret(key, c);
                   if (!secret) return tl::unexpected(secret.error());
                   ChannelConfigView config =
                       base_config(runtime::events::ImPlatform::Dingtalk, c.credentials.app_key, *secret, c.bot.robot_code,
                                   c.bot.robot_code_source, c.registration.source, c.metadata.created_at,
                                   c.metadata.updated_at);
                   config.agent_id = c.registration.agent_id;
                   config.corp_id = c.registration.corp_id;
                   config.mode = c.registration.mode;
                   config.unified_app_id = c.registration.unified_app_id;
                   config.user_id = c.registration.user_id;
                   return configured_view(runtime::events::ImPlatform::Dingtalk, c.enabled, state, std::move(config),
                                          std::move(last_error));
                 });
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
                        {"lastError", v.last_error ? nlohmann::json(*v.last_error) : nlohmann::json()}};
}

}  // namespace tarvo::connector::im::shared
