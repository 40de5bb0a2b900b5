#pragma once
// Where the managed language runtimes are cached.
#include <filesystem>

namespace tarvo::web_api {

// "vostrand-runtimes" in the user's local application data, else `cache/vostrand-runtimes` in the data
// home when that folder cannot be determined.
std::filesystem::path managed_runtimes_cache_dir(const std::filesystem::path& data_home);

}  // namespace tarvo::web_api
