#pragma once
// What identifies one version of a file without reading it: size, modification time and file id. A file
// replaced by a rename, or rewritten, shows another identity.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarvo::platform {

struct FileIdentity {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Follows links; nothing when the path's metadata cannot be read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace tarvo::platform
