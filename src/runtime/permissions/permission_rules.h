#pragma once
// The rules the user chose to remember and the content of one permission scope (session, workspace or
// user): rules in lookup order, the legacy "Tool:capability" map, additional working directories and path
// allow rules. Pure values and the algorithms over one set; the store with its locks and files is
// permission_store.h.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record_decl.h"

namespace tarvo::runtime::permissions {

enum class PermissionDecision : std::uint8_t { Allow = 0, AlwaysAllow = 1, Deny = 2, AlwaysDeny = 3 };
inline auto json_enum(PermissionDecision) {
  using D = PermissionDecision;
  return tarvo::enum_names<D>({{D::Allow, "Allow"},
                               {D::AlwaysAllow, "AlwaysAllow"},
                               {D::Deny, "Deny"},
                               {D::AlwaysDeny, "AlwaysDeny"}});
}
// Allow and AlwaysAllow permit; Deny and AlwaysDeny refuse.
inline bool decision_permits(PermissionDecision d) {
  return d == PermissionDecision::Allow || d == PermissionDecision::AlwaysAllow;
}

// Where a rule lives, and where a remembered answer goes.
enum class RuleSource : std::uint8_t { Session = 0, Workspace = 1, User = 2 };
inline auto json_enum(RuleSource) {
  using S = RuleSource;
  return tarvo::enum_names<S>({{S::Session, "session"}, {S::Workspace, "workspace"}, {S::User, "user"}});
}
// "Session", "Workspace", "User": the form used in log lines and debug texts.
std::string_view rule_source_log_name(RuleSource source);

enum class PermissionScopeKind : std::uint8_t { Scope = 0, PathGlob = 1, CommandPattern = 2 };
inline auto json_enum(PermissionScopeKind) {
  using K = PermissionScopeKind;
  return tarvo::enum_names<K>(
      {{K::Scope, "scope"}, {K::PathGlob, "pathGlob"}, {K::CommandPattern, "commandPattern"}});
}

// The target of a rule: a capability key, a path glob or a piece of command text.
struct PermissionScope {
  PermissionScopeKind kind = PermissionScopeKind::Scope;
  std::string value;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("PermissionScope", field("kind", &PermissionScope::kind),
                         field("value", &PermissionScope::value))
        .accept_array();
  }
  bool operator==(const PermissionScope&) const = default;
};

struct PermissionRule {
  std::string tool_name;
  PermissionScope scope;
  PermissionDecision decision = PermissionDecision::Allow;
  RuleSource source = RuleSource::Session;  // always the scope that holds the rule

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("PermissionRule", field("toolName", &PermissionRule::tool_name),
                         field("scope", &PermissionRule::scope), field("decision", &PermissionRule::decision),
                         field("source", &PermissionRule::source))
        .accept_array();
  }
  bool operator==(const PermissionRule&) const = default;
};

enum class PathAccessOp : std::uint8_t { Read = 0, Write = 1, Delete = 2 };
inline auto json_enum(PathAccessOp) {
  using O = PathAccessOp;
  return tarvo::enum_names<O>({{O::Read, "read"}, {O::Write, "write"}, {O::Delete, "delete"}});
}

// A granted path pattern; no op means every kind of access.
struct PathAllowRule {
  std::string pattern;
  std::optional<PathAccessOp> op;

  bool operator==(const PathAllowRule&) const = default;
};

// The content of one scope. A set read from a file holds what the file holds, duplicates included.
struct PermissionRuleSet {
  std::vector<PermissionRule> rules;                 // list order is lookup order
  std::map<std::string, PermissionDecision> legacy;  // "Tool:capability" -> decision
  std::vector<std::filesystem::path> additional_working_dirs;
  std::vector<PathAllowRule> path_allow_rules;

  bool operator==(const PermissionRuleSet&) const = default;
};

// Replaces the first rule with the same tool, scope kind and value in place (or appends); a scope-kind
// rule also sets the legacy entry "tool:value".
void add_permission_rule(PermissionRuleSet& set, PermissionRule rule);

// Byte-wise, case-sensitive glob over the whole text: "**" matches any run (also "/" and the empty run),
// a single "*" any run without "/", every other byte itself.
bool path_glob_match(std::string_view pattern, std::string_view text);

// Working-directory equality: component by component, "/" and "\" both separators, repeated or trailing
// separators and "." components ignored, the drive letter's case ignored, every other letter's kept.
bool same_working_dir(const std::filesystem::path& a, const std::filesystem::path& b);

// One path grant as the path policy reads it.
struct PathGrant {
  std::string pattern;
  bool persistent = false;  // taken from the workspace or user scope
  std::optional<PathAccessOp> op;

  bool operator==(const PathGrant&) const = default;
};

struct WorkingDirGrant {
  std::filesystem::path path;
  bool persistent = false;

  bool operator==(const WorkingDirGrant&) const = default;
};

// What the store hands the turn's path permission context builder.
struct PathGrantSnapshot {
  std::vector<PathGrant> grants;
  // Each directory once (by same_working_dir); the latest scope that lists it sets its flag.
  std::vector<WorkingDirGrant> working_dirs;
};

}  // namespace tarvo::runtime::permissions
