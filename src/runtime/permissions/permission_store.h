#pragma once
// The permission store of one signed-in account: the session scope in memory and the workspace and user
// scopes in their permissions.json files, each behind its own reader-writer lock. Queries ask session,
// then workspace, then user. Writes change memory first and then flush that scope's whole set; a failed
// flush keeps the in-memory change for the life of the store.
//
// A workspace file lies inside content that may come from elsewhere (a cloned or unpacked folder), so its
// allow content counts only when its bytes are the ones this system last wrote there: the SHA-256 of every
// workspace file written is kept in permission_digests.json of the user root. Otherwise only its Deny and
// AlwaysDeny content is loaded. A file that cannot be read, or an untrusted workspace file, is moved aside
// (".unreadable-<UTC stamp>" / ".untrusted-<UTC stamp>") before the first flush would overwrite it.
//
//   auto store = std::make_shared<PermissionStore>(workspace_permissions_file(root),
//                                                  user_permissions_file(user_root));
//   store->add_rule(RuleSource::User, {"Write", {PermissionScopeKind::Scope, "workspace:write"},
//                                      PermissionDecision::Allow, RuleSource::User});
//   auto d = store->query_scope_decision("Write", "workspace:write");  // Allow
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "runtime/permissions/permission_file.h"
#include "runtime/permissions/permission_rules.h"

namespace tarvo::runtime::permissions {

inline constexpr std::string_view kPermissionDigestsFileName = "permission_digests.json";
// <user root>/permission_digests.json (the data home itself when no user scope is active)
std::filesystem::path permission_digests_file(const std::filesystem::path& user_root);

// Canonical path text -> lower-case hex SHA-256 of the bytes last written there. A missing or malformed
// file reads as empty.
std::map<std::string, std::string> load_permission_digests(const std::filesystem::path& digest_file);
// Sets one entry and rewrites the digest file atomically.
Status record_permission_digest(const std::filesystem::path& digest_file, const std::filesystem::path& file,
                                std::string_view bytes);
// The key a file is recorded under: its canonical path (of the nearest existing folder for a new file).
std::string permission_digest_key(const std::filesystem::path& file);

// What a workspace file's content counted for at load.
enum class WorkspaceFileTrust { NoFile, Trusted, Untrusted };

class PermissionStore {
 public:
  // Reads each given file (the workspace one as scope workspace, the user one as scope user). Never fails.
  // Without `digest_file` the digests live beside the user file; without either, no workspace file is
  // trusted.
  PermissionStore(std::optional<std::filesystem::path> workspace_file,
                  std::optional<std::filesystem::path> user_file,
                  std::optional<std::filesystem::path> digest_file = std::nullopt);
  PermissionStore(const PermissionStore&) = delete;
  PermissionStore& operator=(const PermissionStore&) = delete;

  // Replaces or appends the rule in `destination` and flushes that scope; flush failures are logged.
  void add_rule(RuleSource destination, PermissionRule rule);
  // Appends unless an equal entry is listed, then flushes the scope (also when nothing was appended).
  Status append_path_allow_rule(RuleSource scope, std::string pattern, PathAccessOp op);
  Status append_working_dir(RuleSource scope, std::filesystem::path path);

  Status flush_workspace_permission_snapshot();
  Status flush_user_permission_snapshot();

  PathGrantSnapshot snapshot_path_permissions() const;

  // Scope rules of session, workspace, user; then the legacy maps under "tool:key".
  std::optional<PermissionDecision> query_scope_decision(std::string_view tool_name,
                                                         std::string_view capability_key) const;
  // The first pathGlob rule of the tool whose pattern matches `path_text` (path_glob_match).
  std::optional<PermissionDecision> query_path_glob_decision(std::string_view tool_name,
                                                             std::string_view path_text) const;
  // The first commandPattern rule of "PowerShell" whose value occurs in `command`.
  std::optional<PermissionDecision> query_command_decision(std::string_view command) const;

  // A copy of one scope's set.
  PermissionRuleSet scope_set(RuleSource scope) const;
  // The text the next flush of a file-backed scope would write.
  Result<std::string> render_scope(RuleSource scope) const;
  WorkspaceFileTrust workspace_file_trust() const;

 private:
  struct Scope {
    mutable std::shared_mutex lock;
    PermissionRuleSet set;
    std::optional<std::filesystem::path> file;
    std::mutex flush_mutex;                       // one flush of the file at a time; copies taken inside it
    std::optional<std::string> set_aside_suffix;  // ".unreadable" / ".untrusted" until the first flush
  };

  Scope& scope(RuleSource source);
  const Scope& scope(RuleSource source) const;
  Status flush(RuleSource source);
  // The decision of the first rule, in session, workspace and user order, that `matches`.
  template <class Match>
  std::optional<PermissionDecision> first_rule_decision(Match matches) const;

  Scope session_;
  Scope workspace_;
  Scope user_;
  std::optional<std::filesystem::path> digest_file_;
  WorkspaceFileTrust workspace_trust_ = WorkspaceFileTrust::NoFile;
};

// The store of a signed-in account as the agent runtime builds it: the user file and the digests in the
// user root (the data home itself when no user scope is active), the workspace file in the .tarvo folder of
// the primary workspace root when there is one.
std::shared_ptr<PermissionStore> new_account_permission_store(
    const std::filesystem::path& data_home, const std::optional<std::filesystem::path>& user_root,
    const std::optional<std::filesystem::path>& primary_workspace_root);

}  // namespace tarvo::runtime::permissions
