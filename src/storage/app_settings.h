#pragma once
// The account's settings record as a store's `config.json` keeps it (one text value per key), read by much
// of the system and exchanged with the front end as one JSON object of 32 keys.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::storage {

// Which road of the maker's gateway model calls take.
enum class CloudGatewayMode { Legacy, V2 };
inline auto json_enum(CloudGatewayMode) {
  return tarvo::enum_names<CloudGatewayMode>(
      {{CloudGatewayMode::Legacy, "legacy"}, {CloudGatewayMode::V2, "v2"}});
}

// The fields in their one order (the array form follows it). The initialisers of the first fifteen stay
// as older callers built them by hand; `default_app_settings` gives the real defaults of every field.
struct AppSettings {
  std::string primary_model;                                   // "primaryModel"
  std::string primary_api_key;                                 // "primaryApiKey", stored encrypted
  bool auto_model_routing = false;                             // "autoModelRouting"
  std::string workspace_path;                                  // "workspacePath"
  double analysis_threshold = 1.65;                            // "analysisThreshold"
  bool auto_cleanup_enabled = true;                            // "autoCleanupEnabled"
  std::uint32_t temp_file_retention_days = 7;                  // "tempFileRetentionDays"
  std::uint32_t keep_old_versions = 1;                         // "keepOldVersions"
  std::string custom_model_endpoint;                           // "customModelEndpoint"
  std::string custom_model_name;                               // "customModelName"
  std::string cloud_model;                                     // "cloudModel"
  std::string cloud_model_type;                                // "cloudModelType"
  CloudGatewayMode cloud_gateway_mode = CloudGatewayMode::V2;  // "cloudGatewayMode"
  bool persona_onboarding_done = false;                        // "personaOnboardingDone"
  std::string thinking_type = "disabled";                      // "thinkingType"
  std::uint32_t thinking_budget_tokens = 0;                    // "thinkingBudgetTokens"
  std::string font_scale = "medium";                           // "fontScale"
  std::string accent_color;                                    // "accentColor"
  std::string chat_width_mode = "full";                        // "chatWidthMode"
  std::string profile_avatar_mode = "initial";                 // "profileAvatarMode"
  std::string profile_avatar_emoji;                            // "profileAvatarEmoji"
  std::string profile_avatar_image_path;                       // "profileAvatarImagePath"
  std::string default_permission_mode = "fullAccess";          // "defaultPermissionMode"
  bool managed_runtime_enabled = false;                        // "managedRuntimeEnabled"
  std::string ui_home_selected_workspace;                      // "uiHomeSelectedWorkspace"
  std::string ui_home_recent_workspaces;                       // "uiHomeRecentWorkspaces"
  std::string ui_sidebar_collapsed_projects;                   // "uiSidebarCollapsedProjects"
  std::string ui_sidebar_conversation_statuses;                // "uiSidebarConversationStatuses"
  std::optional<std::uint64_t> context_window;                 // "contextWindow"
  bool im_channel_keep_awake_enabled = false;                  // "imChannelKeepAwakeEnabled"
  bool image_compression_enabled = true;                       // "imageCompressionEnabled"
  bool skill_auto_sync_enabled = true;                         // "skillAutoSyncEnabled"

  // Every field may be absent (it keeps what the record held before the read); the array form holds at
  // most the 32 values in this order.
  static auto json_record() {
    using tarvo::field;
    using S = AppSettings;
    return tarvo::record(
               "AppSettings", field("primaryModel", &S::primary_model),
               field("primaryApiKey", &S::primary_api_key), field("autoModelRouting", &S::auto_model_routing),
               field("workspacePath", &S::workspace_path),
               // A threshold that is not finite is answered as null; a null sent back keeps the default.
               field("analysisThreshold", &S::analysis_threshold).or_default_on_null(),
               field("autoCleanupEnabled", &S::auto_cleanup_enabled),
               field("tempFileRetentionDays", &S::temp_file_retention_days),
               field("keepOldVersions", &S::keep_old_versions),
               field("customModelEndpoint", &S::custom_model_endpoint),
               field("customModelName", &S::custom_model_name), field("cloudModel", &S::cloud_model),
               field("cloudModelType", &S::cloud_model_type),
               field("cloudGatewayMode", &S::cloud_gateway_mode),
               field("personaOnboardingDone", &S::persona_onboarding_done),
               field("thinkingType", &S::thinking_type),
               field("thinkingBudgetTokens", &S::thinking_budget_tokens), field("fontScale", &S::font_scale),
               field("accentColor", &S::accent_color), field("chatWidthMode", &S::chat_width_mode),
               field("profileAvatarMode", &S::profile_avatar_mode),
               field("profileAvatarEmoji", &S::profile_avatar_emoji),
               field("profileAvatarImagePath", &S::profile_avatar_image_path),
               field("defaultPermissionMode", &S::default_permission_mode),
               field("managedRuntimeEnabled", &S::managed_runtime_enabled),
               field("uiHomeSelectedWorkspace", &S::ui_home_selected_workspace),
               field("uiHomeRecentWorkspaces", &S::ui_home_recent_workspaces),
               field("uiSidebarCollapsedProjects", &S::ui_sidebar_collapsed_projects),
               field("uiSidebarConversationStatuses", &S::ui_sidebar_conversation_statuses),
               field("contextWindow", &S::context_window),
               field("imChannelKeepAwakeEnabled", &S::im_channel_keep_awake_enabled),
               field("imageCompressionEnabled", &S::image_compression_enabled),
               field("skillAutoSyncEnabled", &S::skill_auto_sync_enabled))
        .accept_array()
        .all_fields_default();
  }
};

// "Legacy" or "V2", as log lines write it.
const char* cloud_gateway_mode_name(CloudGatewayMode mode);

using SettingsMap = std::map<std::string, std::string>;

// Every field at its default: primaryModel "deepseek-v3", thinkingType "disabled", thinkingBudgetTokens
// 8000, the switches on (personaOnboardingDone off), workspacePath the `.vostrand` folder of the user's
// profile (not the data home; empty when the profile is unknown), contextWindow none.
AppSettings default_app_settings();

// The defaults read over by the stored texts: a text field as written (also when empty), a switch true only
// for exactly "true", a count an optional "+" and decimal digits within its range, the threshold a decimal
// floating-point text ("inf" and "nan" included), contextWindow only above 0, defaultPermissionMode only
// "fullAccess" or "default". cloudGatewayMode and managedRuntimeEnabled are never read (v2, on).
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

// The API key as the front end may see it: "" for none, "********" for a key of at most 8 characters,
// else "********" and its last 4 characters. The key itself never leaves the program.
std::string mask_api_key(const std::string& key);

}  // namespace tarvo::storage
