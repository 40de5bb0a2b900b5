#include "runtime/permissions/permission_store.h"

namespace tarvo::runtime::permissions {

std::filesystem::path permission_digests_file(const std::filesystem::path& user_root) {
  return user_root / kPermissionDigestsFileName;
}
std::map<std::string, std::string> load_permission_digests(const std::filesystem::path&) { return {}; }
Status record_permission_digest(const std::filesystem::path&, const std::filesystem::path&, std::string_view) {
  return {};
}
std::string permission_digest_key(const std::filesystem::path& file) { return file.string(); }

PermissionStore::PermissionStore(std::optional<std::filesystem::path> workspace_file,
                                 std::optional<std::filesystem::path> user_file,
                                 std::optional<std::filesystem::path> digest_file)
    : digest_file_(std::move(digest_file)) {
  workspace_.file = std::move(workspace_file);
  user_.file = std::move(user_file);
}

PermissionStore::Scope& PermissionStore::scope(RuleSource source) {
  return source == RuleSource::Session ? session_ : source == RuleSource::Workspace ? workspace_ : user_;
}
const PermissionStore::Scope& PermissionStore::scope(RuleSource source) const {
  return source == RuleSource::Session ? session_ : source == RuleSource::Workspace ? workspace_ : user_;
}

void PermissionStore::add_rule(RuleSource, PermissionRule) {}
Status PermissionStore::append_path_allow_rule(RuleSource, std::string, PathAccessOp) { return {}; }
Status PermissionStore::append_working_dir(RuleSource, std::filesystem::path) { return {}; }
Status PermissionStore::flush_workspace_permission_snapshot() { return flush(RuleSource::Workspace); }
Status PermissionStore::flush_user_permission_snapshot() { return flush(RuleSource::User); }
Status PermissionStore::flush(RuleSource) { return {}; }
PathGrantSnapshot PermissionStore::snapshot_path_permissions() const { return {}; }
std::optional<PermissionDecision> PermissionStore::query_scope_decision(std::string_view, std::string_view) const {
  return std::nullopt;
}
std::optional<PermissionDecision> PermissionStore::query_path_glob_decision(std::string_view, std::string_view) const {
  return std::nullopt;
}
std::optional<PermissionDecision> PermissionStore::query_command_decision(std::string_view) const {
  return std::nullopt;
}
PermissionRuleSet PermissionStore::scope_set(RuleSource source) const {
  const Scope& s = scope(source);
  std::shared_lock lock(s.lock);
  return s.set;
}
Result<std::string> PermissionStore::render_scope(RuleSource source) const {
  return render_permission_store_snapshot(snapshot_of(scope_set(source), source));
}
WorkspaceFileTrust PermissionStore::workspace_file_trust() const { return workspace_trust_; }

}  // namespace tarvo::runtime::permissions
