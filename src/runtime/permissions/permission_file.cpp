#include "runtime/permissions/permission_file.h"

namespace tarvo::runtime::permissions {

std::filesystem::path workspace_permissions_file(const std::filesystem::path& workspace_root) {
  return workspace_root / kWorkspacePermissionsFolder / kPermissionsFileName;
}

std::filesystem::path user_permissions_file(const std::filesystem::path& user_root) {
  return user_root / kPermissionsFileName;
}

PermissionRuleSet load_permission_store_snapshot(const std::filesystem::path& path, RuleSource source) {
  return load_permission_file(path, source).set;
}

LoadedPermissionFile load_permission_file(const std::filesystem::path&, RuleSource) { return {}; }

LoadedPermissionFile parse_permission_file_text(std::string, RuleSource) { return {}; }

Result<std::string> render_permission_store_snapshot(const PermissionStoreSnapshot&) { return std::string("{}"); }

Status write_permission_store_snapshot(const std::filesystem::path& path, const PermissionStoreSnapshot& snapshot) {
  auto text = render_permission_store_snapshot(snapshot);
  if (!text) return fail(text.error());
  return write_permission_file_text(path, *text);
}

Status write_permission_file_text(const std::filesystem::path&, std::string_view) { return {}; }

PermissionStoreSnapshot snapshot_of(const PermissionRuleSet& set, RuleSource source) {
  PermissionStoreSnapshot s{set.rules, set.legacy, set.additional_working_dirs, set.path_allow_rules};
  for (auto& r : s.rules) r.source = source;
  return s;
}

}  // namespace tarvo::runtime::permissions
