#include "storage/file_manager.h"

#include <array>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/file_name.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "storage/fs_checks.h"
#include "storage/path_confinement.h"

namespace tarvo::storage {

namespace fs = std::filesystem;

namespace {

Error traversal_error(std::string_view relative) {
  return Error(fmt::format("Path traversal rejected: '{}' resolves outside storage root", relative));
}

}  // namespace

namespace {

// Where root + relative lands, refused when that lies outside the root. Creates nothing.
Result<fs::path> landing_within_root(const fs::path& root, std::string_view relative) {
  // A NUL would cut the path at the kernel ("b/../..\0" opens the root's parent): refused before anything.
  if (auto checked = check_path_text(relative); !checked)
    return fail(Error(traversal_error(relative).message(), checked.error()));
  // Both sides are judged where the kernel lands: links followed, dangling ones by their target.
  auto real_root = path_landing(root);
  if (!real_root) return fail(real_root.error());
  auto resolved = path_landing(root / fs::path(std::string(relative)));
  if (!resolved) return fail(resolved.error());
  if (!lies_within(*resolved, *real_root)) return fail(traversal_error(relative));
  return resolved;
}

}  // namespace

Result<fs::path> resolve_within_root(const fs::path& root, std::string_view relative) {
  auto resolved = landing_within_root(root, relative);
  if (!resolved) return resolved;
  // The missing part of the landing lies inside the root and holds no link, so its folders may be made.
  auto real_root = path_landing(root);
  const fs::path parent = resolved->parent_path();
  if (real_root && *resolved != *real_root && lies_within(parent, *real_root) && !exists_following(parent)) {
    std::error_code ec;
    fs::create_directories(parent, ec);  // a failure leaves the path to fail when it is used
  }
  return resolved;
}

Result<fs::path> resolve_stored_file(const fs::path& root, std::string_view relative) {
  // Only looks: a stored file that is missing must not leave folders behind.
  auto resolved = landing_within_root(root, relative);
  if (!resolved) return resolved;
  // The landing has every link followed, so what stands there is the file itself; a folder or anything
  // but a regular file is no stored file.
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(*resolved, ec)))
    return fail(Error("Stored file does not exist: " + std::string(relative)));
  return resolved;
}

fs::path FileManager::workspace_root() const {
  std::shared_lock lock(mutex_);
  return root_;
}

void FileManager::set_workspace_root(std::string_view root) {
  set_workspace_root_path(fs::path(std::string(root)));
}

void FileManager::set_workspace_root_path(fs::path root) {
  std::unique_lock lock(mutex_);
  root_ = std::move(root);
}

Result<fs::path> FileManager::resolve(std::string_view relative) const {
  return resolve_within_root(workspace_root(), relative);
}

fs::path FileManager::full_path(std::string_view relative) const {
  fs::path root = workspace_root();
  auto resolved = resolve_within_root(root, relative);
  if (resolved) return std::move(*resolved);
  TLOG_WARN(kFileManagerLogTarget,
            "[FileManager::full_path] path traversal rejected for '{}', returning workspace root", relative);
  return root;
}

Result<fs::path> FileManager::existing_stored_file_path(std::string_view relative) const {
  return resolve_stored_file(workspace_root(), relative);
}

Status validate_file_name(std::string_view name) { return tarvo::validate_file_name(name); }

}  // namespace tarvo::storage
