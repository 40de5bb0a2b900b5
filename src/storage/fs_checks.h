#pragma once
// Small file-system questions the storage files ask, where a failed look counts as "no", and the error of a
// failed std::filesystem call.
#include <filesystem>
#include <system_error>

#include "common/result.h"

namespace tarvo::storage {

// True when the path names something once links are followed (a dangling link does not count).
bool exists_following(const std::filesystem::path& path);
// True when the path is a folder once links are followed.
bool is_dir_following(const std::filesystem::path& path);
// True when something, also a dangling link, occupies the path.
bool occupied(const std::filesystem::path& path);

// The OS error behind a failed std::filesystem call.
Error io_error(const std::error_code& ec);

}  // namespace tarvo::storage
