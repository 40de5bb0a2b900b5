#pragma once
// Whether a tool may read, write or delete one path, and with which words the user is asked or refused:
// the canonical form of paths that may not exist yet, the central decision against the turn's path
// permission context, the list of credential locations, and the file tools' permission pre-check.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "runtime/tools/path_permission_context.h"
#include "runtime/tools/permission_result.h"
#include "runtime/tools/tool_descriptor.h"

namespace tarvo::runtime::permissions {
class PermissionStore;
}

namespace tarvo::runtime::tools {

struct CapabilityContext;
struct ToolExecutionContext;

// The canonical form of the nearest existing ancestor with the missing tail put back, "." and ".." of the
// tail resolved lexically. Only "not found" walks up; any other error is returned, and a path without an
// existing ancestor fails with "no existing ancestor".
Result<std::filesystem::path> canonicalize_nearest_existing(const std::filesystem::path& path);
// The canonical form, or the path unchanged when it has none.
std::filesystem::path canonical_or_unchanged(const std::filesystem::path& path);

// True when `path`'s components begin with exactly `dir`'s (a path is inside itself).
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& dir);

// The text the protected-directory list and the sensitive list compare with: lossy UTF-8, no extended-length
// prefix, "/" for "\", full Unicode lower case.
std::string path_comparison_text(const std::filesystem::path& path);

// Credential and key locations (.ssh, .aws, .env files, *.pem, ...) that need a confirmation even where
// access is otherwise free.
bool is_sensitive_path(const std::filesystem::path& path);

// A grant pattern against a path: the shared glob matcher with backslashes read as "/" on both sides. A
// pattern that does not parse matches nothing.
bool path_grant_matches(std::string_view pattern, const std::filesystem::path& path);

// The system temporary directory and, when set, $TMPDIR.
std::vector<std::filesystem::path> temporary_directories();

struct PathAccessDecision {
  enum class Kind { Allow, Deny, Ask };
  Kind kind = Kind::Allow;
  std::string reason;  // the Chinese text shown to the user (Deny, Ask)

  static PathAccessDecision allow() { return {Kind::Allow, {}}; }
  static PathAccessDecision deny(std::string text) { return {Kind::Deny, std::move(text)}; }
  static PathAccessDecision ask(std::string text) { return {Kind::Ask, std::move(text)}; }
  bool operator==(const PathAccessDecision&) const = default;
};

// The central decision; never fails. Deny rules and the deletion refusals win over every allowance.
PathAccessDecision check_path_access(const std::filesystem::path& path, permissions::PathAccessOp access,
                                     const PathPermissionContext& context);

// The folder an approval grants for a path: the path itself when it is an existing directory, else its
// parent, else the path.
std::filesystem::path granted_directory(const std::filesystem::path& path);

// The question of a path ask: the three suggestions, remember session or user, default session, reason
// Capability and the path-authorisation scope.
PermissionAsk path_permission_ask(std::string message, std::string path_auth_scope);

// The context a call is judged with: the capability context's own, with the effective root as workspace
// when it names none.
PathPermissionContext effective_path_context(const CapabilityContext& capability);

// True for a relative path with a ".." component ("/" and "\" both separate): the file tools refuse it,
// with kRelativePathEscapes before the path, before resolving it.
inline constexpr std::string_view kRelativePathEscapes = "Relative path must stay inside workspace: ";
bool relative_path_escapes(std::string_view path);

// A file tool's path as the model means it: "~" and "~/..." name the home folder (as in every shell), not a
// folder named "~" in the workspace. Other paths, and every path when the home is unknown, stay as given.
std::string expand_home_prefix(std::string_view path);

// The pre-check of Read, Glob, Grep, Edit, Write and ImageTask; `action_label` is the tool name the stored
// pathGlob rules are looked up under ("read_workspace_file", "search_files", "grep_content", "Edit",
// "Write", "ImageTask"). No decision where it cannot judge (no path argument, no capability context) and
// where the path policy allows.
PermissionCheck check_file_tool_path_permission(const nlohmann::json& input,
                                                const CapabilityContext* capability,
                                                const permissions::PermissionStore* store,
                                                permissions::PathAccessOp access,
                                                std::string_view action_label);

// Which label and access each file tool's pre-check uses, as its descriptor says: Read
// "read_workspace_file", Glob "search_files", Grep "grep_content" and ImageTask "ImageTask" read; Edit
// "Edit" and Write "Write" write.
using FileToolPathCheck = ToolPathCheck;
std::optional<FileToolPathCheck> file_tool_path_check(std::string_view tool_name);

// The pre-check as a file tool calls it, with the context's capability context and permission store; no
// decision for a tool that is not a file tool.
PermissionCheck check_file_tool_permissions(std::string_view tool_name, const nlohmann::json& input,
                                            const ToolExecutionContext& context);

}  // namespace tarvo::runtime::tools
