#pragma once
// The account's settings record as the storage and runtime layers read it from a store's `config.json`
// (one text value per key).
#include <filesystem>
#include <map>
#include <string>

#include "common/result.h"

namespace tarvo::web_api {

struct AppSettings {
  std::string workspace_path;     // "workspacePath"
  std::string primary_model;      // "primaryModel", the model identifier
  std::string custom_model_name;  // "customModelName"
  std::string cloud_model;        // "cloudModel"
  std::string primary_api_key;    // "primaryApiKey", stored encrypted when a master key is loaded
};

using SettingsMap = std::map<std::string, std::string>;

// primaryModel "deepseek-v3", workspacePath the `.vostrand` folder of the user's profile (empty when the
// profile is unknown), the other texts empty.
AppSettings default_app_settings();

// Every known key over the defaults; a stored text is taken as written, also when empty.
AppSettings app_settings_from_map(const SettingsMap& map);

// `config.json` of a store root as a text map, recovered from its backup when damaged; an empty map when
// the file is absent.
Result<SettingsMap> read_app_settings_map(const std::filesystem::path& store_root);

}  // namespace tarvo::web_api
