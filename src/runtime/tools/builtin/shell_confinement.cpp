#include "runtime/tools/builtin/shell_confinement.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/unicode.h"
#include "platform/known_folders.h"
#include "runtime/tools/builtin/bash_command_paths.h"
#include "runtime/tools/path_access_policy.h"
#include "runtime/tools/tool_context.h"

namespace tarvo::runtime::tools::builtin {

namespace fs = std::filesystem;

namespace {

// The folder a write grant names: "D/**", "D/*" or a plain path without glob characters.
std::optional<fs::path> grant_folder(std::string_view pattern) {
  for (std::string_view tail : {"/**", "/*"}) {
    if (pattern.size() > tail.size() && pattern.ends_with(tail)) {
      pattern.remove_suffix(tail.size());
      break;
    }
  }
  if (pattern.find_first_of("*?[]{}") != std::string_view::npos) return std::nullopt;
  fs::path folder{std::string(pattern)};
  if (!folder.is_absolute()) return std::nullopt;
  return folder;
}

void add_folder(std::vector<fs::path>& out, const fs::path& folder) {
  fs::path canonical = canonical_or_unchanged(folder);
  if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(std::move(canonical));
}

bool writable(const std::vector<fs::path>& dirs, const fs::path& path) {
  const fs::path canonical = canonical_or_unchanged(path);
  return std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& d) { return path_is_inside(canonical, d); });
}

std::string trim_quotes(std::string_view text) {
  text = unicode::trim(text);
  for (std::string_view quote : {"'", "\"", "`", "\u2018", "\u2019", "\u201c", "\u201d"}) {
    if (text.starts_with(quote)) text.remove_prefix(quote.size());
    if (text.ends_with(quote)) text.remove_suffix(quote.size());
  }
  return std::string(text);
}

// The mode as the user picks it.
std::string_view mode_name(run::PermissionMode mode) {
  switch (mode) {
    case run::PermissionMode::Default:
      return "default";
    case run::PermissionMode::Plan:
      return "plan";
    case run::PermissionMode::DontAsk:
      return "dontAsk";
    case run::PermissionMode::AcceptEdits:
      return "acceptEdits";
    case run::PermissionMode::FullAccess:
      return "fullAccess";
  }
  return "default";
}

}  // namespace

ShellConfinement plan_shell_confinement(std::string_view command, const CapabilityContext& capability,
                                        bool approved_replay) {
  const PathPermissionContext context = effective_path_context(capability);
  ShellConfinement plan;
  plan.mode = context.mode;
  if (context.mode == run::PermissionMode::FullAccess) return plan;
  if (!platform::write_confinement_available()) {
    plan.reading_only = true;
    return plan;
  }
  platform::WriteConfinement confinement;
  auto& dirs = confinement.writable_dirs;
  if (context.workspace_root) add_folder(dirs, context.workspace_root->path);
  for (const auto& tmp : context.temporary_dirs ? *context.temporary_dirs : temporary_directories())
    add_folder(dirs, tmp);
  if (context.mode == run::PermissionMode::AcceptEdits)
    for (const auto& extra : context.additional_dirs) add_folder(dirs, extra.path);
  for (const auto& grant : context.allow_rules) {
    if (grant.op && *grant.op == permissions::PathAccessOp::Read) continue;
    if (auto folder = grant_folder(grant.pattern)) add_folder(dirs, *folder);
  }
  if (approved_replay && capability.effective_root()) {
    // The card showed the first of these paths; the approval is of the command as a whole.
    const fs::path home = platform::user_profile_dir();
    for (const auto& candidate : bash_command_path_candidates(command, *capability.effective_root(),
                                                              home.empty() ? std::nullopt : std::optional(home))) {
      if (!candidate.path || candidate.access == permissions::PathAccessOp::Read) continue;
      const fs::path path = canonical_or_unchanged(*candidate.path);
      if (check_path_access(path, candidate.access, context).kind == PathAccessDecision::Kind::Ask)
        add_folder(dirs, granted_directory(path));
    }
  }
  plan.confinement = std::move(confinement);
  return plan;
}

std::optional<platform::WriteConfinement> hook_write_confinement(const CapabilityContext& capability) {
  return plan_shell_confinement({}, capability, false).confinement;
}

std::optional<std::string> blocked_write_note(const ShellConfinement& plan, std::string_view output,
                                              const fs::path& working_dir) {
  if (!plan.confinement) return std::nullopt;
  std::vector<std::string> blocked;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    std::string text;
    // Interpreters name the path after the reason: "Permission denied: 'PATH'", "permission denied, open 'PATH'".
    for (std::string_view marker : {"Permission denied: ", "permission denied, open "}) {
      const std::size_t at = line.find(marker);
      if (at != std::string_view::npos) text = trim_quotes(line.substr(at + marker.size()));
    }
    for (std::string_view marker : {": Permission denied", ": Operation not permitted", ": Invalid cross-device link"}) {
      if (!text.empty()) break;
      const std::size_t at = line.find(marker);
      if (at == std::string_view::npos) continue;
      // "tool: [line 1: ]PATH: Permission denied" or "cp: cannot create regular file 'PATH': ...".
      std::string_view head = line.substr(0, at);
      if (const std::size_t quote = head.find_first_of("'\u2018\""); quote != std::string_view::npos &&
                                                                   head.find(": ") < quote) {
        text = trim_quotes(head.substr(quote));
      } else {
        const std::size_t colon = head.rfind(": ");
        text = trim_quotes(colon == std::string_view::npos ? head : head.substr(colon + 2));
      }
    }
    if (text.empty()) continue;
    fs::path path{text};
    if (path.is_relative()) path = working_dir / path;
    if (!writable(plan.confinement->writable_dirs, path) &&
        std::find(blocked.begin(), blocked.end(), text) == blocked.end())
      blocked.push_back(text);
  }
  if (blocked.empty()) return std::nullopt;
  std::string dirs;
  for (const auto& d : plan.confinement->writable_dirs) {
    if (!dirs.empty()) dirs += ", ";
    dirs += unicode::to_valid_utf8_lossy(d.native());
  }
  std::string paths;
  for (const auto& p : blocked) {
    if (!paths.empty()) paths += ", ";
    paths += p;
  }
  return fmt::format(
      "Write blocked: {} is outside the folders where {} mode allows writes ({}); nothing was written there. "
      "Ask the user to grant the folder or to switch the mode.",
      paths, mode_name(plan.mode), dirs);
}

}  // namespace tarvo::runtime::tools::builtin
