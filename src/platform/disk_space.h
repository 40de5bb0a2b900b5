#pragma once
// The free space of the volume that holds a path, as an unprivileged user may use it.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/result.h"

namespace tarvo::platform {

// Bytes available to this user on the volume of `path`; the OS error when it cannot be asked.
Result<std::uint64_t> available_disk_bytes(const std::filesystem::path& path);

namespace testing {
// A figure every later query answers instead of the volume's own (none: ask the volume again).
void set_available_disk_bytes(std::optional<std::uint64_t> bytes);
}  // namespace testing

}  // namespace tarvo::platform
