#include "web_api/managed_runtimes_dir.h"

#include "platform/known_folders.h"

namespace tarvo::web_api {

std::filesystem::path managed_runtimes_cache_dir(const std::filesystem::path& data_home) {
  std::filesystem::path local = platform::local_app_data_dir();
  if (local.empty() || !local.is_absolute()) return data_home / "cache" / "vostrand-runtimes";
  return local / "vostrand-runtimes";
}

}  // namespace tarvo::web_api
