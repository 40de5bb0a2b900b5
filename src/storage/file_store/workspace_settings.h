#pragma once
// A workspace's own settings, .tarvo/settings.json in the workspace folder: a non-empty "primaryModel"
// there replaces the account's primary model. A damaged file never stops the settings from loading.
#include <filesystem>
#include <optional>
#include <string>

#include "common/json_record_decl.h"
#include "common/result.h"
#include "storage/file_store/json_backup.h"

namespace tarvo::storage::file_store {

inline constexpr std::string_view kWorkspaceSettingsLogTarget =
    "app_lib::storage::file_store::workspace_settings";

struct WorkspaceSettings {
  std::optional<std::string> primary_model;

  static auto json_record() {
    return tarvo::record("WorkspaceSettings",
                         tarvo::field("primaryModel", &WorkspaceSettings::primary_model));
  }
};

std::filesystem::path workspace_settings_path(const std::filesystem::path& workspace);

// The file's primaryModel (nothing when absent or null), or the read or decode error.
Result<std::optional<std::string>> read_workspace_settings_file(const std::filesystem::path& file);

// The account's settings map (config.json of the store root) with the workspace's override applied. Only
// a failure of the account's file is returned.
Result<JsonMap> read_workspace_settings(const std::filesystem::path& store_root,
                                        const std::filesystem::path& workspace);

}  // namespace tarvo::storage::file_store
