/*
 * Decides whether a write may land inside the registered data home. The refusal check first lets
 * through reads, full access, an unregistered home and paths outside it. It then gathers the
 * folders that stay open, those named by write grants among them, and refuses a path that lies in
 * none.
 */
#include "runtime/tools/data_home_writes.h"

#include <algorithm>
#include <vector>

#include "common/unicode.h"
#include "runtime/run/permission_mode.h"
#include "runtime/tools/path_access_policy.h"
#include "storage/tarvo_home.h"

namespace tarvo::runtime::tools {

namespace fs = std::filesystem;

fs::path command_cache_folder(const fs::path& data_home) { return data_home / "command-cache"; }

namespace {

// The folder a write grant names, none for a pattern that names no one folder.
std::optional<fs::path> write_grant_folder(std::string_view pattern) {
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

}  // namespace

std::vector<fs::path> write_grant_folders(const PathPermissionContext& context) {
  std::vector<fs::path> out;
  for (const auto& grant : context.allow_rules) {
    // A grant without an op is not limited to reading, so it counts as a write grant.
    if (grant.op && *grant.op == permissions::PathAccessOp::Read) continue;
    if (auto folder = write_grant_folder(grant.pattern)) out.push_back(std::move(*folder));
  }
  return out;
}

std::optional<std::string> data_home_write_refusal(const fs::path& canonical,
                                                   permissions::PathAccessOp access,
                                                   const PathPermissionContext& context) {
  if (access == permissions::PathAccessOp::Read || context.mode == run::PermissionMode::FullAccess)
    return std::nullopt;
  const std::optional<fs::path> registered = storage::registered_data_home_dir_if_any();
  if (!registered) return std::nullopt;
  // The incoming path is already resolved, so the home must be too, or a home reached through a
  // link would not match.
  const fs::path home = canonical_or_unchanged(*registered);
  if (!path_is_inside(canonical, home)) return std::nullopt;

  std::vector<fs::path> open;  // as given; canonicalised below
  open.push_back(*registered / "defaultFolder");
  open.push_back(command_cache_folder(*registered));
  if (context.workspace_root) open.push_back(context.workspace_root->path);
  for (const auto& extra : context.additional_dirs) open.push_back(extra.path);
  for (auto& folder : write_grant_folders(context)) open.push_back(std::move(folder));
  for (const auto& tmp : context.temporary_dirs ? *context.temporary_dirs : temporary_directories())
    open.push_back(tmp);
  // With the home at /h, an open folder /h/work admits /h/work/a, while an additional folder
  // outside /h has no say here.
  const bool in_open_folder = std::any_of(open.begin(), open.end(), [&](const fs::path& folder) {
    const fs::path f = canonical_or_unchanged(folder);
    // A folder that holds the whole data home (the home folder as the workspace) opens nothing of it.
    return f != home && path_is_inside(f, home) && path_is_inside(canonical, f);
  });
  if (in_open_folder) return std::nullopt;
  return std::string(run::permission_mode_log_name(context.mode)) +
         " 模式禁止访问未授权路径：路径=" + unicode::to_valid_utf8_lossy(canonical.native());
}

}  // namespace tarvo::runtime::tools
