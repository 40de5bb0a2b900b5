/*
 * Locates and reads a workspace's settings file and lays its primary model over the account's
 * settings map. A missing, undecodable or blank override leaves that map as it was.
 */
#include "storage/file_store/workspace_settings.h"

#include "common/path_text.h"
#include "common/unicode.h"
#include "logging/logging.h"

namespace tarvo::storage::file_store {

namespace fs = std::filesystem;

fs::path workspace_settings_path(const fs::path& workspace) { return workspace / ".tarvo" / "settings.json"; }

// The value comes back as stored, blank text included; read_workspace_settings does its own
// trimming.
Result<std::optional<std::string>> read_workspace_settings_file(const fs::path& file) {
  auto settings = read_json_file<WorkspaceSettings>(file);
  if (!settings) return fail(settings.error());
  return std::move(settings->primary_model);
}

Result<JsonMap> read_workspace_settings(const fs::path& store_root, const fs::path& workspace) {
  auto map = read_store_config_map(store_root);
  if (!map) return map;
  const fs::path file = workspace_settings_path(workspace);
  auto settings = read_optional_json_with_backup<WorkspaceSettings>(file);
  if (!settings) {
    TLOG_WARN(kWorkspaceSettingsLogTarget, "Failed to parse workspace settings at {}: {}", file.string(),
              settings.error().full_text());
    return map;
  }
  if (!*settings || !(*settings)->primary_model) return map;
  // A view into settings, copied into the map below: " m1 " is stored as "m1", and blanks alone
  // keep the account's model.
  const std::string_view trimmed = unicode::trim(*(*settings)->primary_model);
  if (trimmed.empty()) return map;
  (*map)["primaryModel"] = std::string(trimmed);
  return map;
}

}  // namespace tarvo::storage::file_store
