#pragma once
// Whether the volume can take what a cycle will download: three times the downloads (download, unpack or
// staging, base copy) plus what the local copies occupy, with a tenth more as a margin, all saturating.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/result.h"

namespace tarvo::server::cloud_sync {

struct DiskSpacePlan {
  std::uint64_t download_bytes = 0;
  std::uint64_t local_bytes = 0;

  void add(std::uint64_t download, std::uint64_t local);
  // 3 × downloads + local, then + ⌈that / 10⌉, saturating at the largest 64-bit value.
  std::uint64_t required_bytes() const;
};

// The bytes missing on the user root's volume (0 when the plan fits); a failed query is
// "无法确认本地可用空间，已取消本次云端更新".
Result<std::uint64_t> missing_disk_bytes(const DiskSpacePlan& plan, const std::filesystem::path& user_root);

// What a local conversation occupies: the sizes of its six snapshot files (a missing one counts 0); an
// unsafe id is refused with "invalid cloud conversation id".
Result<std::uint64_t> local_conversation_size(const std::filesystem::path& store_root, std::string_view id);

}  // namespace tarvo::server::cloud_sync
