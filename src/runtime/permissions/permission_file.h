#pragma once
// permissions.json: the persisted workspace and user scopes. Reading is forgiving (array forms, either
// order of a scope's keys, the older flat "Tool:capability" map) and never fails: whatever cannot be read
// counts as an empty scope. Writing renders the whole scope, keeps the old file as ".bak" and replaces the
// file through ".tmp".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "runtime/permissions/permission_rules.h"

namespace tarvo::runtime::permissions {

inline constexpr std::string_view kPermissionsFileName = "permissions.json";
inline constexpr std::string_view kWorkspacePermissionsFolder = ".tarvo";

// <primary workspace root>/.tarvo/permissions.json
std::filesystem::path workspace_permissions_file(const std::filesystem::path& workspace_root);
// <user root>/permissions.json (the data home itself when no user scope is active)
std::filesystem::path user_permissions_file(const std::filesystem::path& user_root);

// The file's content as written: one scope, every rule carrying that scope's source.
struct PermissionStoreSnapshot {
  std::vector<PermissionRule> rules;
  std::map<std::string, PermissionDecision> legacy;
  std::vector<std::filesystem::path> additional_working_dirs;
  std::vector<PathAllowRule> path_allow_rules;

  bool operator==(const PermissionStoreSnapshot&) const = default;
};

// How a file read: as a snapshot, in the flat legacy form, or not at all (missing, unreadable, malformed).
enum class PermissionFileForm { Missing, Snapshot, FlatLegacy, Unreadable };

struct LoadedPermissionFile {
  PermissionRuleSet set;
  PermissionFileForm form = PermissionFileForm::Missing;
  std::string bytes;  // the file's bytes as read (empty when missing)
};

// Reads one file into the set of the scope `source`; never fails and reports nothing.
PermissionRuleSet load_permission_store_snapshot(const std::filesystem::path& path, RuleSource source);
// The same with how it read and the bytes it read.
LoadedPermissionFile load_permission_file(const std::filesystem::path& path, RuleSource source);
// Parses file text as the loader does (form Missing is never answered).
LoadedPermissionFile parse_permission_file_text(std::string bytes, RuleSource source);

// The exact text a write produces: two-space layout, keys rules, legacy, additionalWorkingDirs,
// pathAllowRules, no line feed at the end. Fails (invalid data) on a working directory that is not UTF-8.
Result<std::string> render_permission_store_snapshot(const PermissionStoreSnapshot& snapshot);

// Renders, creates the folder, copies an existing file to ".bak" (best effort), writes ".tmp" and renames
// it over the file with write-through.
Status write_permission_store_snapshot(const std::filesystem::path& path,
                                       const PermissionStoreSnapshot& snapshot);
// The same for text already rendered.
Status write_permission_file_text(const std::filesystem::path& path, std::string_view text);

// The snapshot of a set as a flush of scope `source` writes it (each rule's source forced to `source`).
PermissionStoreSnapshot snapshot_of(const PermissionRuleSet& set, RuleSource source);

}  // namespace tarvo::runtime::permissions
