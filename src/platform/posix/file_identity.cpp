/*
 * Takes size, modification time, device and inode from a single stat call, which follows links.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

namespace tarvo::platform {

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileIdentity id;
  id.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds joined: 2 s and 5 ns give 2000000005.
  id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.file_id = static_cast<std::uint64_t>(st.st_ino);
  return id;
}

}  // namespace tarvo::platform
