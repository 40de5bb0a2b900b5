/*
 * Reports free space from statvfs, unless a test has stored a fixed answer, which then holds for
 * any path.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>

#include "platform/files.h"

namespace tarvo::platform {

namespace {
std::atomic<bool> g_override_set{false};
std::atomic<std::uint64_t> g_override{0};
}  // namespace

Result<std::uint64_t> available_disk_bytes(const std::filesystem::path& path) {
  if (g_override_set.load()) return g_override.load();
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return fail(os_error(errno));
  // Blocks free to unprivileged callers, counted in f_frsize units: 1000 blocks of 4096 give
  // 4096000 bytes.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

namespace testing {
void set_available_disk_bytes(std::optional<std::uint64_t> bytes) {
  // Value before flag: a reader that sees the flag set finds the value stored.
  g_override.store(bytes.value_or(0));
  g_override_set.store(bytes.has_value());
}
}  // namespace testing

}  // namespace tarvo::platform
