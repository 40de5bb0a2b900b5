/*
 * The error-code overloads give a status value to test where an OS error would otherwise throw; of
 * the three checks, only occupied looks at a link itself.
 */
#include "storage/fs_checks.h"

#include "platform/files.h"

namespace tarvo::storage {

namespace fs = std::filesystem;

bool exists_following(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

bool is_dir_following(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec));
}

bool occupied(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Error io_error(const std::error_code& ec) { return platform::os_error(ec.value()); }

}  // namespace tarvo::storage
