/*
 * Decides whether a tool call may read, write or delete a path; the outcome is allow, deny or ask
 * the user. For a tool call, the path check is found by tool name, the path is taken from the JSON
 * input and made canonical, and the stored policy is consulted before check_path_access. That
 * function tries refusals before allowances and falls back on the permission mode, and the first
 * step that decides ends it. Folder containment is judged by whole components, while the protected
 * and sensitive lists are matched against lowercased text with forward slashes. Rules, roots and
 * mode arrive with the context.
 */
#include "runtime/tools/path_access_policy.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

#include "common/glob.h"
#include "common/unicode.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "runtime/permissions/permission_store.h"
#include "runtime/tools/data_home_writes.h"
#include "runtime/tools/tool_context.h"

namespace tarvo::runtime::tools {

namespace fs = std::filesystem;
using permissions::PermissionDecision;

namespace {

// The components of a path as the comparisons see them: the root, then the names; empty names (repeated or
// trailing separators) and inner "." components say nothing.
std::vector<std::string> components(const fs::path& path) {
  // For /work/./src/ this gives /, work and src. A dot in first place and any .. component are
  // kept.
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text.empty()) continue;
    if (text == "." && !out.empty()) continue;
    out.push_back(text);
  }
  return out;
}

fs::path join(const std::vector<std::string>& parts, std::size_t count) {
  fs::path out;
  for (std::size_t i = 0; i < count; ++i) out /= parts[i];
  return out;
}

std::string display(const fs::path& path) { return unicode::to_valid_utf8_lossy(path.native()); }

// True for an empty path and for a bare root; a single relative name also has one component but no
// root directory, so it gives false.
bool has_no_parent(const fs::path& path) {
  const auto parts = components(path);
  return parts.empty() || (parts.size() == 1 && path.has_root_directory());
}

// A rule without an operation covers them all; otherwise the two must be equal, so a rule for
// Write does not cover Delete.
bool access_covers(const std::optional<permissions::PathAccessOp>& rule_op,
                   permissions::PathAccessOp access) {
  return !rule_op || *rule_op == access;
}

// Stops at the first grant that fits, in list order. matched is written only on a hit and points
// into grants, so it lives no longer than that vector.
bool any_grant_matches(const std::vector<permissions::PathGrant>& grants, const fs::path& path,
                       const std::function<bool(const std::optional<permissions::PathAccessOp>&)>& op_fits,
                       const permissions::PathGrant** matched = nullptr) {
  for (const auto& grant : grants) {
    if (op_fits(grant.op) && path_grant_matches(grant.pattern, path)) {
      if (matched) *matched = &grant;
      return true;
    }
  }
  return false;
}

// Roots are canonicalised here because path arrives resolved; a root given through a symbolic link
// would otherwise share no prefix with it.
bool inside_any(const fs::path& path, const std::vector<PathRoot>& roots) {
  for (const auto& root : roots) {
    if (path_is_inside(path, canonical_or_unchanged(root.path))) return true;
  }
  return false;
}

// Entries must be lowercase, with forward slashes and no trailing slash, since they are compared
// with the output of path_comparison_text. They match from the start of the path, so /library does
// not cover a Library folder inside a home directory.
constexpr std::string_view kProtectedDirectories[] = {
    "/bin",         "/etc",           "/private/etc",      "/sbin",     "/system",   "/library",
    "/applications", "/usr/bin",      "/usr/lib",          "/usr/sbin", "/usr/share", "/var/db",
    "/var/root",    "/volumes",       "c:/windows",        "c:/program files", "c:/program files (x86)",
};

constexpr std::string_view kSensitiveDirectories[] = {
    ".ssh", ".aws", ".kube", ".gnupg", ".config/gcloud", "library/keychains",
    "appdata/roaming/microsoft/credentials", "appdata/local/microsoft/credentials",
};
constexpr std::string_view kSensitiveNames[] = {".env", ".env.local", ".netrc", "credentials", "ntuser.dat"};
constexpr std::string_view kSensitiveExtensions[] = {"pem", "key", "pfx", "p12", "kdbx"};

}  // namespace

// Resolves a path whose last parts may not exist yet, such as a file about to be written. Names
// are dropped from the end until an ancestor resolves and are then put back: with only /w/a
// existing, /w/a/new/x.txt fails, /w/a/new fails, /w/a resolves, and new and x.txt are appended.
Result<fs::path> canonicalize_nearest_existing(const fs::path& path) {
  auto direct = platform::final_path(path);
  // An error other than not found ends the search, so a folder that cannot be opened is not
  // mistaken for a missing one.
  if (direct || !platform::is_not_found(direct.error())) return direct;
  const auto parts = components(path);
  // keep runs from one less than the number of parts down to 1, so a path of a single component
  // has no ancestor to try and ends in ENOENT.
  for (std::size_t keep = parts.size(); keep-- > 1;) {
    auto ancestor = platform::final_path(join(parts, keep));
    if (!ancestor) {
      if (platform::is_not_found(ancestor.error())) continue;
      return ancestor;
    }
    fs::path out = *ancestor;
    std::size_t appended = 0;
    for (std::size_t i = keep; i < parts.size(); ++i) {
      if (parts[i] == ".") continue;
      // Left in place, a .. would mislead path_is_inside: /w/../etc begins with the components of
      // /w.
      if (parts[i] == "..") {
        out = out.parent_path();
        if (appended > 0) --appended;
        continue;
      }
      out /= parts[i];
      ++appended;
    }
    return out;
  }
  return fail(Error::os("no existing ancestor", ENOENT));
}

// On failure the path comes back as given, so a caller has something to compare but no promise
// that it is canonical.
fs::path canonical_or_unchanged(const fs::path& path) {
  auto canonical = canonicalize_nearest_existing(path);
  return canonical ? *canonical : path;
}

// Whole components are compared, so /work2 is not inside /work, while /work counts as inside
// itself. Case matters.
bool path_is_inside(const fs::path& path, const fs::path& dir) {
  const auto p = components(path);
  const auto d = components(dir);
  if (d.size() > p.size()) return false;
  return std::equal(d.begin(), d.end(), p.begin());
}

std::string path_comparison_text(const fs::path& path) {
  std::string text = display(path);
  // The prefix is removed before the slashes are turned because the test looks for backslashes;
  // \\?\C:\Windows ends up as c:/windows.
  if (text.rfind("\\\\?\\", 0) == 0) text.erase(0, 4);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return unicode::to_lower(text);
}

// Works on the text alone, so the path need not exist. A listed directory matches as whole
// components anywhere in the path: .ssh covers /home/u/.ssh and what lies under it, but not
// /home/u/.sshx.
bool is_sensitive_path(const fs::path& path) {
  const std::string s = path_comparison_text(path);
  for (std::string_view dir : kSensitiveDirectories) {
    const std::string inner = "/" + std::string(dir) + "/";
    const std::string tail = "/" + std::string(dir);
    if (s.find(inner) != std::string::npos) return true;
    if (s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0) return true;
  }
  std::string_view rest(s);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::size_t slash = rest.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;  // a root has no file name
  for (std::string_view listed : kSensitiveNames) {
    if (name == listed) return true;
  }
  if (name.size() > 4 && name.rfind(".env.", 0) == 0) return true;
  const std::size_t dot = name.rfind('.');
  // A dot in first place begins a hidden file's name, not an extension: server.pem has the
  // extension pem, while .pem has none.
  if (dot != std::string_view::npos && dot != 0) {
    const std::string_view extension = name.substr(dot + 1);
    for (std::string_view listed : kSensitiveExtensions) {
      if (extension == listed) return true;
    }
  }
  return false;
}

// Only the slashes are made alike; unlike path_comparison_text this keeps the case of both sides.
bool path_grant_matches(std::string_view pattern, const fs::path& path) {
  std::string slashed_pattern(pattern);
  for (char& c : slashed_pattern) {
    if (c == '\\') c = '/';
  }
  std::string text = display(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return glob_match(slashed_pattern, text);
}

// Where the system lookup already follows TMPDIR the folder is listed twice, which changes nothing
// because check_path_access stops at the first match. A failed lookup only leaves its entry out.
std::vector<fs::path> temporary_directories() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::path system = fs::temp_directory_path(ec);
  if (!ec && !system.empty()) out.push_back(system);
  if (auto tmpdir = platform::env_var("TMPDIR"); tmpdir && !tmpdir->empty()) out.emplace_back(*tmpdir);
  return out;
}

// The order of the steps is the policy. Deny rules and the delete guards return before the mode is
// looked at, so full access does not lift them.
PathAccessDecision check_path_access(const fs::path& path, permissions::PathAccessOp access,
                                     const PathPermissionContext& context) {
  const fs::path p = canonical_or_unchanged(path);
  const std::string shown = display(p);
  const bool full_access = context.mode == run::PermissionMode::FullAccess;

  const permissions::PathGrant* hit = nullptr;
  if (any_grant_matches(context.deny_rules, p, [&](const auto& op) { return access_covers(op, access); }, &hit)) {
    return PathAccessDecision::deny("拒绝规则命中：模式=" + hit->pattern + "，路径=" + shown);
  }

  if (access == permissions::PathAccessOp::Delete) {
    if (has_no_parent(p)) return PathAccessDecision::deny("禁止删除文件系统根目录：路径=" + shown);
    if (const fs::path home = platform::user_profile_dir(); !home.empty()) {
      if (components(p) == components(canonical_or_unchanged(home))) {
        return PathAccessDecision::deny("禁止删除用户主目录：路径=" + shown);
      }
    }
    const std::string c = path_comparison_text(p);
    for (std::string_view d : kProtectedDirectories) {
      // The character after the prefix must be a slash: deleting /etc/hosts is refused here,
      // /etcetera is not.
      if (c == d || (c.size() > d.size() && c.compare(0, d.size(), d) == 0 && c[d.size()] == '/')) {
        return PathAccessDecision::deny("禁止删除系统或高风险目录：路径=" + shown + "，命中=" + std::string(d));
      }
    }
  }

  // Before every allowance below: the workspace or a temporary folder may hold the data home.
  if (auto refusal = data_home_write_refusal(p, access, context)) return PathAccessDecision::deny(std::move(*refusal));

  if (context.workspace_root && path_is_inside(p, canonical_or_unchanged(context.workspace_root->path))) {
    if (access == permissions::PathAccessOp::Delete && !full_access) {
      return PathAccessDecision::ask("需要确认：删除已授权工作区内的文件，路径=" + shown);
    }
    return PathAccessDecision::allow();
  }

  // Reads pass. A write needs a fitting allow rule, AcceptEdits or full access; a delete needs
  // full access, and an allow rule does not spare it the question.
  if (inside_any(p, context.additional_dirs)) {
    switch (access) {
      case permissions::PathAccessOp::Read:
        return PathAccessDecision::allow();
      case permissions::PathAccessOp::Write: {
        const bool granted = any_grant_matches(context.allow_rules, p, [](const auto& op) {
          return !op || *op == permissions::PathAccessOp::Write;
        });
        if (granted || context.mode == run::PermissionMode::AcceptEdits || full_access) {
          return PathAccessDecision::allow();
        }
        return PathAccessDecision::ask("需要确认：在已授权目录内写入文件，路径=" + shown);
      }
      case permissions::PathAccessOp::Delete:
        if (full_access) return PathAccessDecision::allow();
        return PathAccessDecision::ask("需要确认：删除已授权目录内的文件，路径=" + shown);
    }
  }

  // Read roots grant reading alone; a write or delete there goes on to the steps below.
  if (access == permissions::PathAccessOp::Read && inside_any(p, context.read_roots)) {
    if (is_sensitive_path(p)) return PathAccessDecision::ask("需要确认：读取用户目录中的敏感路径，路径=" + shown);
    return PathAccessDecision::allow();
  }

  // A list set in the context replaces the system's folders altogether, so an empty one switches
  // this allowance off.
  for (const auto& temp : context.temporary_dirs ? *context.temporary_dirs : temporary_directories()) {
    if (!path_is_inside(p, canonical_or_unchanged(temp))) continue;
    if (access == permissions::PathAccessOp::Delete) {
      if (full_access) return PathAccessDecision::allow();
      return PathAccessDecision::ask("需要确认：删除系统临时目录内的文件，路径=" + shown);
    }
    if (is_sensitive_path(p)) return PathAccessDecision::ask("需要确认：访问临时目录中的敏感路径，路径=" + shown);
    return PathAccessDecision::allow();
  }

  // Reached only when no step above has decided, so an allow rule here cannot undo an earlier
  // question.
  if (any_grant_matches(context.allow_rules, p, [&](const auto& op) { return access_covers(op, access); })) {
    return PathAccessDecision::allow();
  }
  switch (context.mode) {
    case run::PermissionMode::Plan:
      return PathAccessDecision::deny("Plan 模式禁止访问未授权路径：路径=" + shown);
    case run::PermissionMode::DontAsk:
      return PathAccessDecision::deny("DontAsk 模式禁止访问未授权路径：路径=" + shown);
    case run::PermissionMode::FullAccess:
      return PathAccessDecision::allow();
    case run::PermissionMode::Default:
    case run::PermissionMode::AcceptEdits:
      break;
  }
  return PathAccessDecision::ask("该路径未授权，需要用户确认：路径=" + shown);
}

// Picks the folder a grant would cover: /data/new.csv gives /data even before the file exists,
// because is_directory is false then. A root stays itself.
fs::path granted_directory(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return path;
  if (!has_no_parent(path) && path.has_parent_path()) return path.parent_path();
  return path;
}

PermissionAsk path_permission_ask(std::string message, std::string path_auth_scope) {
  return PermissionAsk{.message = std::move(message),
                       .suggestions = default_permission_suggestions(),
                       .remember_options = {permissions::RuleSource::Session, permissions::RuleSource::User},
                       .default_destination = permissions::RuleSource::Session,
                       .reason = PermissionReason::capability(),
                       .path_auth_scope = std::move(path_auth_scope)};
}

// Works on a copy, so the capability is unchanged. A workspace root set in path_permissions wins;
// the effective root only fills a gap.
PathPermissionContext effective_path_context(const CapabilityContext& capability) {
  PathPermissionContext context = capability.path_permissions;
  if (!context.workspace_root && capability.effective_root()) {
    context.workspace_root = PathRoot{*capability.effective_root(), false};
  }
  return context;
}

// Any .. component counts, even in a/../b, which stays inside; a name such as a..b does not.
// Absolute paths give false and are left to the path policy.
bool relative_path_escapes(std::string_view path) {
  if (fs::path(std::string(path)).is_absolute()) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string expand_home_prefix(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  const fs::path home = platform::user_profile_dir();
  if (home.empty()) return std::string(path);
  return path == "~" ? home.string() : (home / std::string(path.substr(2))).string();
}

// nullopt means this check adds no verdict, which holds for input without a path and also for a
// path the policy allows; only a stored allowance returns PermissionAllow.
PermissionCheck check_file_tool_path_permission(const nlohmann::json& input,
                                                const CapabilityContext* capability,
                                                const permissions::PermissionStore* store,
                                                permissions::PathAccessOp access,
                                                std::string_view action_label) {
  if (!input.is_object()) return std::nullopt;
  const auto member = input.contains("file_path") ? input.find("file_path") : input.find("path");
  if (member == input.end() || !member->is_string() || capability == nullptr) return std::nullopt;
  const std::string argument = expand_home_prefix(member->get_ref<const std::string&>());
  const auto& root = capability->effective_root();

  const fs::path given(argument);
  fs::path target;
  if (given.is_absolute()) {
    target = given;
  } else {
    // Tested on the text before it is joined and canonicalised, because resolving removes the ..
    // components and the escape would no longer show.
    if (relative_path_escapes(argument)) {
      return PermissionDeny{std::string(kRelativePathEscapes) + argument, PermissionReason::capability()};
    }
    // A relative path means nothing without a root to resolve it against.
    if (!root) return std::nullopt;
    target = *root / given;
  }
  auto canonical = canonicalize_nearest_existing(target);
  if (!canonical) return std::nullopt;

  const PathPermissionContext context = effective_path_context(*capability);

  // A stored allowance opens no more of the data home than the mode does.
  if (auto refusal = data_home_write_refusal(*canonical, access, context))
    return PermissionDeny{std::move(*refusal), PermissionReason::capability()};

  if (store) {
    // An answer from the store settles the matter before check_path_access runs; one other than
    // Allow or AlwaysAllow denies.
    if (auto decision = store->query_path_glob_decision(action_label, display(*canonical))) {
      if (*decision == PermissionDecision::Allow || *decision == PermissionDecision::AlwaysAllow) {
        return PermissionAllow{std::nullopt, PermissionReason::stored_policy()};
      }
      return PermissionDeny{"Write to '" + argument + "' is blocked by stored PathGlob policy.",
                            PermissionReason::stored_policy()};
    }
  }

  auto decision = check_path_access(*canonical, access, context);
  switch (decision.kind) {
    case PathAccessDecision::Kind::Allow:
      return std::nullopt;
    case PathAccessDecision::Kind::Deny:
      return PermissionDeny{std::move(decision.reason), PermissionReason::capability()};
    case PathAccessDecision::Kind::Ask:
      break;
  }
  const fs::path granted = granted_directory(*canonical);
  // Writing /extra/out.csv with /extra among the additional directories gives the scope
  // pathwrite:/extra, since reading there is already allowed. For /data/out.csv in a folder not
  // listed it is path:/data.
  const bool in_additional =
      access == permissions::PathAccessOp::Write && inside_any(granted, context.additional_dirs);
  return path_permission_ask(std::move(decision.reason), (in_additional ? "pathwrite:" : "path:") + display(granted));
}

// Empty both for an unknown tool and for one whose descriptor has no path check;
// check_file_tool_permissions treats the two alike.
std::optional<FileToolPathCheck> file_tool_path_check(std::string_view tool_name) {
  std::optional<ToolDescriptor> d = find_tool_descriptor(tool_name);
  return d ? d->path_check : std::nullopt;
}

PermissionCheck check_file_tool_permissions(std::string_view tool_name, const nlohmann::json& input,
                                            const ToolExecutionContext& context) {
  const auto check = file_tool_path_check(tool_name);
  if (!check) return std::nullopt;
  return check_file_tool_path_permission(input, context.capability_context.get(), context.permission_store.get(),
                                         check->access, check->action_label);
}

}  // namespace tarvo::runtime::tools
