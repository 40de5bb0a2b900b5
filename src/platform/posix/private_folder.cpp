#include "platform/private_folder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"

namespace tarvo::platform {

Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent, std::string_view prefix) {
  // mkdtemp draws the six characters itself, retries a name that exists and makes the folder 0700.
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(os_error(errno));
  return std::filesystem::path(pattern);
}

bool is_own_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace tarvo::platform
