#pragma once
// Stored files are referred to by a path relative to a root folder. This resolves such paths without ever
// leaving the root, holds the process's current workspace root, and checks single file names that come
// from outside before they become names on disk.
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tarvo::storage {

inline constexpr std::string_view kFileManagerLogTarget = "app_lib::storage::file_manager";

// The canonical path of root + relative, refused with "Path traversal rejected: '<relative>' resolves
// outside storage root" when it (through "..", an absolute path or a link) lies outside the root. Missing
// parent folders inside the root are created.
Result<std::filesystem::path> resolve_within_root(const std::filesystem::path& root,
                                                  std::string_view relative);

// The same confinement, creating nothing; then what the path lands on must be a regular file (a folder or
// a missing file: "Stored file does not exist: <relative>"). The result is the canonical path.
Result<std::filesystem::path> resolve_stored_file(const std::filesystem::path& root,
                                                  std::string_view relative);

class FileManager {
 public:
  explicit FileManager(std::filesystem::path root) : root_(std::move(root)) {}

  std::filesystem::path workspace_root() const;
  void set_workspace_root(std::string_view root);
  void set_workspace_root_path(std::filesystem::path root);

  Result<std::filesystem::path> resolve(std::string_view relative) const;
  // The resolved path, or the workspace root after a warning when the path cannot be resolved.
  std::filesystem::path full_path(std::string_view relative) const;
  Result<std::filesystem::path> existing_stored_file_path(std::string_view relative) const;

 private:
  mutable std::shared_mutex mutex_;
  std::filesystem::path root_;
};

// One file name from outside: at most 200 bytes, not "." or "..", no trailing dot or space, no control or
// forbidden characters, no Windows device name before the first ".".
Status validate_file_name(std::string_view name);

}  // namespace tarvo::storage
