/*
 * Adds up the bytes of planned downloads and of the local data they replace, and turns them into a
 * space requirement with a reserve. Sums and products stop at the largest 64-bit value, because a
 * wrapped total would make a huge requirement look small.
 */
#include "server/cloud_sync/disk_space_plan.h"

#include <limits>
#include <system_error>

#include "platform/disk_space.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // The zero test also guards the division.
  return b != 0 && a > kMax / b ? kMax : a * b;
}

}  // namespace

void DiskSpacePlan::add(std::uint64_t download, std::uint64_t local) {
  download_bytes = saturating_add(download_bytes, download);
  local_bytes = saturating_add(local_bytes, local);
}

// Three times the downloads plus the local bytes, plus a tenth rounded up: 100 and 5 give 305,
// then 305 + 31 = 336.
std::uint64_t DiskSpacePlan::required_bytes() const {
  const std::uint64_t required = saturating_add(saturating_mul(download_bytes, 3), local_bytes);
  return saturating_add(required, required / 10 + (required % 10 != 0 ? 1 : 0));
}

// With 336 required and 300 free the result is 36; 0 means enough. Unknown free space is an error,
// not 0.
Result<std::uint64_t> missing_disk_bytes(const DiskSpacePlan& plan, const fs::path& user_root) {
  auto free = platform::available_disk_bytes(user_root);
  if (!free) return fail(Error("无法确认本地可用空间，已取消本次云端更新", free.error()));
  const std::uint64_t required = plan.required_bytes();
  return *free >= required ? 0 : required - *free;
}

Result<std::uint64_t> local_conversation_size(const fs::path& store_root, std::string_view id) {
  // The id becomes a folder name, so separators and dot names that would lead elsewhere are
  // refused.
  if (id.empty() || id.size() > 128 || id == "." || id == ".." ||
      id.find_first_of("/\\") != std::string_view::npos)
    return fail("invalid cloud conversation id");
  const std::string conversation(id);
  const fs::path folder = store_root / "conversations" / conversation;
  std::uint64_t total = 0;
  for (const fs::path& file :
       {store_root / "index.json", store_root / "index.json.bak", folder / "conv.json",
        folder / "conv.json.bak", folder / "messages.jsonl", folder / "messages.snapshot-current"}) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // A file that is missing or cannot be measured adds nothing.
    if (!ec) total = saturating_add(total, size);
  }
  return total;
}

}  // namespace tarvo::server::cloud_sync
