/*
 * Builds the account's settings record in two layers: the defaults first, then the values of the
 * keys the stored map holds.
 */
#include "web_api/app_settings.h"

#include "platform/known_folders.h"
#include "storage/file_store/json_backup.h"

namespace tarvo::web_api {

AppSettings default_app_settings() {
  AppSettings s;
  s.primary_model = "deepseek-v3";
  // Without a profile folder the workspace path is left as AppSettings starts it.
  if (auto profile = platform::user_profile_dir(); !profile.empty())
    s.workspace_path = (profile / ".vostrand").string();
  return s;
}

AppSettings app_settings_from_map(const SettingsMap& map) {
  AppSettings s = default_app_settings();
  auto take = [&](const char* key, std::string& field) {
    // A present key replaces the default even when its value is empty; a missing one keeps it.
    if (auto it = map.find(key); it != map.end()) field = it->second;
  };
  take("workspacePath", s.workspace_path);
  take("primaryModel", s.primary_model);
  take("customModelName", s.custom_model_name);
  take("cloudModel", s.cloud_model);
  take("primaryApiKey", s.primary_api_key);
  return s;
}

Result<SettingsMap> read_app_settings_map(const std::filesystem::path& store_root) {
  return storage::file_store::read_store_config_map(store_root);
}

}  // namespace tarvo::web_api
