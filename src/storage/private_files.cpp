/*
 * Sets owner-only modes on folders and files, and writes a file by replacement after its folder
 * has been made private.
 */
#include "storage/private_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/async/io_thread_guard.h"
#include "platform/files.h"
#include "storage/fs_atomic.h"

namespace tarvo::storage {

namespace fs = std::filesystem;

Status make_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error("create folder: " + folder.string(), platform::os_error(ec.value())));
  // create_directories leaves the mode of an existing folder alone and lets the umask narrow a new
  // one; chmod sets the exact mode in both cases. Parents made on the way keep their default mode.
  if (::chmod(folder.c_str(), kPrivateFolderMode) != 0)
    return fail(Error("make folder private: " + folder.string(), platform::os_error(errno)));
  return {};
}

Status make_private_file(int native_handle) {
  if (::fchmod(native_handle, kPrivateFileMode) != 0) return fail(platform::os_error(errno));
  return {};
}

Status write_private_replacing(const fs::path& destination, const fs::path& temporary, std::string_view content) {
  TARVO_ASSERT_OFF_IO_THREAD("storage::write_private_replacing");
  // A bare name such as "a.json" has no parent part, so the working folder's mode is left alone.
  if (destination.has_parent_path()) {
    if (auto made = make_private_folder(destination.parent_path()); !made) return made;
  }
  return write_replacing(destination, temporary, content, kPrivateFileMode);
}

}  // namespace tarvo::storage
