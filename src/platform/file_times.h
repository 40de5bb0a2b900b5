#pragma once
// What the file system knows of one file's kind, size and times, following links.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/result.h"

namespace tarvo::platform {

struct FileTimes {
  bool is_directory = false;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  // The birth time where the file system records one; none elsewhere.
  std::optional<std::chrono::system_clock::time_point> created;
};

// Follows links; fails with the OS error when the path (or a link's target) does not exist.
Result<FileTimes> file_times(const std::filesystem::path& path);

// The last write time (links followed), or none when the file system cannot tell it.
std::optional<std::chrono::system_clock::time_point> last_write_time(const std::filesystem::path& path);

}  // namespace tarvo::platform
