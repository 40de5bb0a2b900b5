#include "storage/app_settings.h"

#include <charconv>

#include "platform/known_folders.h"
#include "storage/crypto.h"
#include "storage/file_store/json_backup.h"

namespace tarvo::storage {

namespace {

template <class N>
std::optional<N> parse_unsigned(const std::string& text) {
  N value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

const char* cloud_gateway_mode_name(CloudGatewayMode mode) {
  return mode == CloudGatewayMode::Legacy ? "Legacy" : "V2";
}

AppSettings default_app_settings() {
  AppSettings s;
  s.primary_model = "deepseek-v3";
  s.thinking_budget_tokens = 8000;
  s.auto_model_routing = true;
  if (auto profile = platform::user_profile_dir(); !profile.empty())
    s.workspace_path = (profile / ".vostrand").string();
  return s;
}

AppSettings app_settings_from_map(const SettingsMap& map) {
  AppSettings s = default_app_settings();
  auto take = [&](const char* key, std::string& field) {
    if (auto it = map.find(key); it != map.end()) field = it->second;
  };
  take("workspacePath", s.workspace_path);
  take("primaryModel", s.primary_model);
  take("customModelName", s.custom_model_name);
  take("cloudModel", s.cloud_model);
  take("primaryApiKey", s.primary_api_key);
  take("customModelEndpoint", s.custom_model_endpoint);
  take("cloudModelType", s.cloud_model_type);
  take("thinkingType", s.thinking_type);
  auto text = [&](const char* key) -> const std::string* {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  };
  if (auto* t = text("contextWindow"))
    if (auto n = parse_unsigned<std::uint64_t>(*t)) s.context_window = *n;
  if (auto* t = text("thinkingBudgetTokens"))
    if (auto n = parse_unsigned<std::uint32_t>(*t)) s.thinking_budget_tokens = *n;
  if (auto* t = text("autoModelRouting")) s.auto_model_routing = *t == "true";
  if (auto* t = text("imChannelKeepAwakeEnabled")) s.im_channel_keep_awake_enabled = *t == "true";
  if (auto* t = text("managedRuntimeEnabled")) s.managed_runtime_enabled = *t == "true";
  if (auto* t = text("defaultPermissionMode")) s.default_permission_mode = *t;
  if (auto* t = text("cloudGatewayMode")) {
    if (*t == "Legacy" || *t == "legacy") s.cloud_gateway_mode = CloudGatewayMode::Legacy;
    if (*t == "V2" || *t == "v2") s.cloud_gateway_mode = CloudGatewayMode::V2;
  }
  return s;
}

Result<SettingsMap> read_app_settings_map(const std::filesystem::path& store_root) {
  return storage::file_store::read_store_config_map(store_root);
}

AppSettings load_settings_decrypted(const std::filesystem::path& store_root,
                                    const std::shared_ptr<const SecureStorage>& storage) {
  auto map = read_app_settings_map(store_root);
  const SettingsMap stored = map ? std::move(*map) : SettingsMap{};
  AppSettings settings = stored.empty() ? default_app_settings() : app_settings_from_map(stored);
  if (storage) settings.primary_api_key = decrypt_setting_value(*storage, settings.primary_api_key);
  return settings;
}

}  // namespace tarvo::storage
