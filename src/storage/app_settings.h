#pragma once
// The account's settings record as the storage and runtime layers read it from a store's `config.json`
// (one text value per key).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace tarvo::storage {

// Which road of the maker's gateway model calls take.
enum class CloudGatewayMode { Legacy, V2 };

struct AppSettings {
  std::string workspace_path;     // "workspacePath"
  std::string primary_model;      // "primaryModel", the model identifier
  std::string custom_model_name;  // "customModelName"
  std::string cloud_model;        // "cloudModel"
  std::string primary_api_key;    // "primaryApiKey", stored encrypted when a master key is loaded
  std::optional<std::uint64_t> context_window;                 // "contextWindow"
  std::string custom_model_endpoint;                           // "customModelEndpoint"
  std::string cloud_model_type;                                // "cloudModelType"
  std::string thinking_type = "disabled";                      // "thinkingType"
  std::uint32_t thinking_budget_tokens = 0;                    // "thinkingBudgetTokens"
  bool auto_model_routing = false;                             // "autoModelRouting"
  CloudGatewayMode cloud_gateway_mode = CloudGatewayMode::V2;  // "cloudGatewayMode"
  bool im_channel_keep_awake_enabled = false;                  // "imChannelKeepAwakeEnabled"
  bool managed_runtime_enabled = false;                        // "managedRuntimeEnabled"
  std::string default_permission_mode = "fullAccess";          // "defaultPermissionMode"
};

// "Legacy" or "V2", as log lines write it.
const char* cloud_gateway_mode_name(CloudGatewayMode mode);

using SettingsMap = std::map<std::string, std::string>;

// primaryModel "deepseek-v3", thinkingType "disabled", thinkingBudgetTokens 8000, autoModelRouting true,
// cloudGatewayMode V2, workspacePath the `.vostrand` folder of the user's
// profile (empty when the profile is unknown), the other texts empty.
AppSettings default_app_settings();

// Every known key over the defaults; a stored text is taken as written, also when empty. Numbers that do
// not read as their type keep the default; a boolean is true when its text is "true".
AppSettings app_settings_from_map(const SettingsMap& map);

// `config.json` of a store root as a text map, recovered from its backup when damaged; an empty map when
// the file is absent.
Result<SettingsMap> read_app_settings_map(const std::filesystem::path& store_root);

class SecureStorage;

// The account's settings from `config.json` of its store root (backup recovery included); a map that cannot
// be read counts as empty, an empty map gives the defaults. With a key, only `primaryApiKey` is decrypted,
// with `decrypt_setting_value`; without one it stays as stored. Never fails.
AppSettings load_settings_decrypted(const std::filesystem::path& store_root,
                                    const std::shared_ptr<const SecureStorage>& storage);

}  // namespace tarvo::storage
