// Confining a child's writes with Landlock: the ruleset is built in this process, where allocating and
// opening the folders is safe, and only installed in the child between fork and exec.
#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "platform/posix/process_internal.h"

namespace tarvo::platform {

namespace {

// Rights newer than the oldest kernel headers this builds with.
constexpr std::uint64_t kAccessRefer = 1ULL << 13;
constexpr std::uint64_t kAccessTruncate = 1ULL << 14;

int landlock_abi() {
  static const int abi = [] {
#ifdef SYS_landlock_create_ruleset
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v > 0 ? static_cast<int>(v) : 0;
#else
    return 0;
#endif
  }();
  return abi;
}

// Everything that changes the file system, as far as this kernel can tell them apart. Reading, listing and
// running programs are not handled, so they stay free.
std::uint64_t handled_rights(int abi) {
  std::uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                         LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                         LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                         LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  // Without the right to move files between folders, a rename out of a writable folder is refused anyway.
  if (abi >= 2) rights |= kAccessRefer;
  if (abi >= 3) rights |= kAccessTruncate;
  return rights;
}

// The rights that can be given on a file rather than a folder.
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_WRITE_FILE | kAccessTruncate;

}  // namespace

bool write_confinement_available() { return landlock_abi() > 0; }

Result<int> make_write_ruleset(const WriteConfinement& confinement) {
#ifdef SYS_landlock_create_ruleset
  const int abi = landlock_abi();
  if (abi <= 0) return fail("this kernel cannot confine a child's writes");
  const std::uint64_t handled = handled_rights(abi);
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = handled;
  long made = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (made < 0) return fail(os_failure("cannot create the write confinement", errno));
  const int ruleset = static_cast<int>(made);
  ::fcntl(ruleset, F_SETFD, FD_CLOEXEC);
  auto add = [&](const std::filesystem::path& where, std::uint64_t allowed) -> Status {
    int fd = ::open(where.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return {};  // a folder that does not exist grants nothing
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) allowed &= kFileRights;
    landlock_path_beneath_attr rule{};
    rule.allowed_access = allowed & handled;
    rule.parent_fd = fd;
    long r = rule.allowed_access == 0 ? 0 : ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
    int e = errno;
    ::close(fd);
    if (r < 0) return fail(os_failure("cannot allow writes in \"" + where.string() + "\"", e));
    return {};
  };
  for (const auto& dir : confinement.writable_dirs) {
    if (dir.empty() || !dir.is_absolute()) continue;
    if (auto st = add(dir, handled); !st) {
      ::close(ruleset);
      return fail(st.error());
    }
  }
  if (confinement.device_writes) {
    if (auto st = add("/dev", kFileRights); !st) {
      ::close(ruleset);
      return fail(st.error());
    }
  }
  return ruleset;
#else
  (void)confinement;
  return fail("this kernel cannot confine a child's writes");
#endif
}

int apply_write_ruleset(int ruleset) {
#ifdef SYS_landlock_restrict_self
  // Required for an unprivileged caller; it also keeps a set-user-id program from leaving the confinement.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) return errno;
  return 0;
#else
  (void)ruleset;
  return ENOSYS;
#endif
}

}  // namespace tarvo::platform
