/*
 * Finds the user's folders from environment variables first, treating an empty variable as unset,
 * and falls back to the password database for the home folder.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/environment.h"

namespace tarvo::platform {

std::filesystem::path user_profile_dir() {
  if (auto home = env_var("HOME"); home && !home->empty()) return *home;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // `sysconf` gives -1 when it has no limit to suggest.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  for (int attempt = 0; attempt < 8; ++attempt) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      // The entry did not fit. From 16384 bytes, the eighth and last attempt has 2 MiB.
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
      return found->pw_dir;
    }
    break;
  }
  return {};
}

std::filesystem::path local_app_data_dir() {
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty()) return *xdg;
  return user_profile_dir() / ".local" / "share";
}

std::optional<std::filesystem::path> downloads_dir() {
  if (auto dir = env_var("XDG_DOWNLOAD_DIR"); dir && !dir->empty()) return std::filesystem::path(*dir);
  auto profile = user_profile_dir();
  // Without this check the result would be a relative "Downloads".
  if (profile.empty()) return std::nullopt;
  return profile / "Downloads";
}

}  // namespace tarvo::platform
