// Confining a child: everything is prepared in this process, where allocating and opening the folders is
// safe, and only installed in the keeper's children between fork and exec, with system calls alone.
//
// Three fences, each closing what the others cannot see:
// - Landlock on the file system: writes, creations, renames and removals only beneath the writable
//   folders, writes to the ordinary devices, connections to named local sockets only in the folders where
//   programs keep them (so not to this program's own socket in the data home);
// - Landlock on the network and its scopes: no TCP connection to a port this program serves, no signal to
//   and no abstract socket of a process outside the child's tree (the keeper, this program);
// - a mount namespace whose view of the file system is read-only but for the writable folders, so the
//   metadata Landlock has no right for (modes, owners, times, extended attributes) stays unchanged outside,
//   with a semaphore area of the child's own on /dev/shm and, in a pid namespace, a /proc of its own tree.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/posix/process_internal.h"

namespace tarvo::platform {

namespace {

// Rights and attributes newer than the oldest kernel headers this builds with.
constexpr std::uint64_t kAccessRefer = 1ULL << 13;
constexpr std::uint64_t kAccessTruncate = 1ULL << 14;
constexpr std::uint64_t kAccessResolveUnix = 1ULL << 16;  // connecting to a named local socket
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr std::uint64_t kScopeSignal = 1ULL << 1;
constexpr int kRuleNetPort = 2;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

struct NetPortAttr {
  std::uint64_t allowed_access;
  std::uint64_t port;
} __attribute__((packed));

// The new mount calls, with their constants (the headers that carry them clash with <sys/mount.h>).
constexpr unsigned kOpenTreeClone = 1;
constexpr unsigned kOpenTreeCloexec = O_CLOEXEC;
constexpr unsigned kAtRecursive = 0x8000;
constexpr unsigned kMoveMountFEmptyPath = 0x00000004;
constexpr std::uint64_t kMountAttrRdonly = 0x00000001;

struct MountAttr {
  std::uint64_t attr_set;
  std::uint64_t attr_clr;
  std::uint64_t propagation;
  std::uint64_t userns_fd;
};

#ifndef SYS_open_tree
#define SYS_open_tree 428
#endif
#ifndef SYS_move_mount
#define SYS_move_mount 429
#endif
#ifndef SYS_mount_setattr
#define SYS_mount_setattr 442
#endif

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

// Whether the kernel knows the right, asked by making a ruleset that handles it.
bool kernel_handles_fs_right(std::uint64_t right) {
  RulesetAttr attr{right, 0, 0};
  long made = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (made < 0) return false;
  ::close(static_cast<int>(made));
  return true;
}

bool resolve_unix_known() {
  static const bool known = landlock_abi() > 0 && kernel_handles_fs_right(kAccessResolveUnix);
  return known;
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
  if (resolve_unix_known()) rights |= kAccessResolveUnix;
  return rights;
}

// The rights that can be given on a file rather than a folder.
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_WRITE_FILE | kAccessTruncate;

// The devices an ordinary program writes; the rest of /dev (disks, the kernel log) stays closed.
constexpr const char* kWritableDevices[] = {"/dev/null", "/dev/zero", "/dev/full",  "/dev/random",
                                            "/dev/urandom", "/dev/tty", "/dev/ptmx", "/dev/pts"};
// Where programs keep the local sockets they serve to other programs (the session bus, the agents).
// (The temporary folders, where others keep theirs, are writable and so open to them anyway.)
constexpr const char* kSocketFolders[] = {"/run", "/var/run"};
constexpr const char* kSemaphoreArea = "/dev/shm";

// The ports this program serves, each with how many listeners hold it.
std::mutex g_ports_mutex;
std::map<std::uint16_t, int> g_served_ports;
std::shared_ptr<int> g_outer_ruleset;  // built for the ports as they are now; reset when they change

void close_owned(int* fd) {
  if (*fd >= 0) ::close(*fd);
  delete fd;
}

// No connection to a served port, no signal to and no abstract socket of a process outside the domain.
Result<std::shared_ptr<int>> build_outer_ruleset(const std::map<std::uint16_t, int>& ports) {
  const int abi = landlock_abi();
  RulesetAttr attr{0, 0, 0};
  if (abi >= 4) attr.handled_access_net = kNetConnectTcp;
  if (abi >= 6) attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  if (attr.handled_access_net == 0 && attr.scoped == 0) return std::shared_ptr<int>(new int(-1), close_owned);
  const std::size_t size = abi >= 6 ? sizeof attr : 2 * sizeof(std::uint64_t);
  long made = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (made < 0) return fail(os_failure("cannot create the connection confinement", errno));
  std::shared_ptr<int> ruleset(new int(static_cast<int>(made)), close_owned);
  ::fcntl(*ruleset, F_SETFD, FD_CLOEXEC);
  if (attr.handled_access_net != 0) {
    // Landlock lists the ports that stay open: every one but those served here.
    for (std::uint32_t port = 0; port <= 65535; ++port) {
      if (ports.count(static_cast<std::uint16_t>(port)) != 0) continue;
      NetPortAttr rule{kNetConnectTcp, port};
      if (::syscall(SYS_landlock_add_rule, *ruleset, kRuleNetPort, &rule, 0) != 0)
        return fail(os_failure("cannot allow connections to port " + std::to_string(port), errno));
    }
  }
  return ruleset;
}

Result<std::shared_ptr<int>> outer_ruleset() {
  std::lock_guard lock(g_ports_mutex);
  if (!g_outer_ruleset) {
    auto built = build_outer_ruleset(g_served_ports);
    if (!built) return fail(built.error());
    g_outer_ruleset = *built;
  }
  return g_outer_ruleset;
}

// Whether this kernel lets the keeper give the child namespaces of its own (probed once in a child).
bool namespaces_available() {
  static const bool available = [] {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      const int flags = CLONE_NEWNS | CLONE_NEWPID | (::geteuid() == 0 ? 0 : CLONE_NEWUSER);
      ::_exit(::unshare(flags) == 0 ? 0 : 1);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }();
  return available;
}

Status add_path_rule(int ruleset, const std::filesystem::path& where, std::uint64_t allowed, std::uint64_t handled) {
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
}

// The capabilities a root command could use to undo its confinement or reach past it (remounting, loading
// modules, raw devices, the clock, tracing); dropped from the bounding set so no program regains them.
constexpr int kDroppedCapabilities[] = {CAP_SYS_ADMIN,   CAP_SYS_MODULE,  CAP_SYS_RAWIO,        CAP_SYS_BOOT,
                                        CAP_SYS_TIME,    CAP_SYS_PTRACE,  CAP_NET_ADMIN,        CAP_MAC_ADMIN,
                                        CAP_MAC_OVERRIDE, CAP_SYSLOG,     CAP_AUDIT_CONTROL,    CAP_LINUX_IMMUTABLE,
                                        CAP_MKNOD,       CAP_SETFCAP,     CAP_SYS_PACCT,        39 /* bpf */,
                                        38 /* perfmon */, 40 /* checkpoint_restore */};

int drop_capabilities() {
  for (int cap : kDroppedCapabilities) (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return errno;
  for (int cap : kDroppedCapabilities) {
    const unsigned bit = 1u << (cap % 32);
    auto& d = data[cap / 32];
    d.effective &= ~bit;
    d.permitted &= ~bit;
    d.inheritable &= ~bit;
  }
  if (::syscall(SYS_capset, &header, data) != 0) return errno;
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  return 0;
}

bool write_text(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t n = std::strlen(text);
  const bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
  ::close(fd);
  return ok;
}

}  // namespace

bool write_confinement_available() { return landlock_abi() > 0; }

void note_served_port(std::uint16_t port) {
  if (port == 0) return;
  std::lock_guard lock(g_ports_mutex);
  if (g_served_ports[port]++ == 0) g_outer_ruleset.reset();
}

void forget_served_port(std::uint16_t port) {
  if (port == 0) return;
  std::lock_guard lock(g_ports_mutex);
  auto it = g_served_ports.find(port);
  if (it == g_served_ports.end()) return;
  if (--it->second == 0) {
    g_served_ports.erase(it);
    g_outer_ruleset.reset();
  }
}

PreparedConfinement::~PreparedConfinement() {
  if (fs_ruleset >= 0) ::close(fs_ruleset);
  for (int fd : view_fds)
    if (fd >= 0) ::close(fd);
}

Result<std::unique_ptr<PreparedConfinement>> prepare_confinement(const WriteConfinement& confinement) {
#ifdef SYS_landlock_create_ruleset
  const int abi = landlock_abi();
  if (abi <= 0) return fail("this kernel cannot confine a child's writes");
  auto prepared = std::make_unique<PreparedConfinement>();
  const std::uint64_t handled = handled_rights(abi);
  RulesetAttr attr{handled, 0, 0};
  long made = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof(std::uint64_t), 0);
  if (made < 0) return fail(os_failure("cannot create the write confinement", errno));
  prepared->fs_ruleset = static_cast<int>(made);
  prepared->fs_handled = handled;
  prepared->device_writes = confinement.device_writes;
  ::fcntl(prepared->fs_ruleset, F_SETFD, FD_CLOEXEC);
  const int ruleset = prepared->fs_ruleset;
  auto writable = [&](const std::filesystem::path& where, std::uint64_t allowed) -> Status {
    if (where.empty() || !where.is_absolute()) return {};
    if (auto st = add_path_rule(ruleset, where, allowed, handled); !st) return st;
    std::error_code ec;
    if (std::filesystem::exists(where, ec)) prepared->view_paths.push_back(where.string());
    return {};
  };
  for (const auto& dir : confinement.writable_dirs)
    if (auto st = writable(dir, handled); !st) return fail(st.error());
  for (const auto& file : confinement.writable_files)
    if (auto st = writable(file, kFileRights); !st) return fail(st.error());
  for (const auto& dir : confinement.removable_in)
    if (auto st = writable(dir, LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR); !st)
      return fail(st.error());
  if (confinement.device_writes) {
    for (const char* device : kWritableDevices)
      if (auto st = add_path_rule(ruleset, device, kFileRights, handled); !st) return fail(st.error());
    if (auto st = add_path_rule(ruleset, kSemaphoreArea, handled, handled); !st) return fail(st.error());
  }
  if (handled & kAccessResolveUnix) {
    for (const char* folder : kSocketFolders)
      if (auto st = add_path_rule(ruleset, folder, kAccessResolveUnix, handled); !st) return fail(st.error());
  }
  auto outer = outer_ruleset();
  if (!outer) return fail(outer.error());
  prepared->outer_ruleset = *outer;
  prepared->namespaces = namespaces_available();
  prepared->view_fds.assign(prepared->view_paths.size(), -1);
  for (const auto& path : prepared->view_paths) prepared->view_path_texts.push_back(path.c_str());
  return prepared;
#else
  (void)confinement;
  return fail("this kernel cannot confine a child's writes");
#endif
}

int enter_private_user_namespace_maps(uid_t uid, gid_t gid) {
  // Only system calls and fixed buffers here: the keeper runs between fork and exec.
  char line[64];
  auto format = [&](unsigned id) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + id % 10);
      id /= 10;
    } while (id != 0 && n < 15);
    int at = 0;
    for (int round = 0; round < 2; ++round) {
      for (int i = n - 1; i >= 0; --i) line[at++] = digits[i];
      line[at++] = ' ';
    }
    line[at++] = '1';
    line[at] = '\0';
  };
  if (!write_text("/proc/self/setgroups", "deny")) return errno ? errno : EPERM;
  format(uid);
  if (!write_text("/proc/self/uid_map", line)) return errno ? errno : EPERM;
  format(gid);
  if (!write_text("/proc/self/gid_map", line)) return errno ? errno : EPERM;
  return 0;
}

void enter_read_only_view(PreparedConfinement& prepared) {
  if (::unshare(CLONE_NEWNS) != 0) return;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  // Copies of the writable folders, taken while they are still writable, go back over the read-only view.
  for (std::size_t i = 0; i < prepared.view_fds.size(); ++i)
    prepared.view_fds[i] = static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, prepared.view_path_texts[i],
                                                      kOpenTreeClone | kOpenTreeCloexec | kAtRecursive));
  MountAttr attr{kMountAttrRdonly, 0, 0, 0};
  if (::syscall(SYS_mount_setattr, AT_FDCWD, "/", kAtRecursive, &attr, sizeof attr) != 0) return;
  for (std::size_t i = 0; i < prepared.view_fds.size(); ++i) {
    int& fd = prepared.view_fds[i];
    if (fd < 0) continue;
    (void)::syscall(SYS_move_mount, fd, "", AT_FDCWD, prepared.view_path_texts[i], kMoveMountFEmptyPath);
    ::close(fd);
    fd = -1;
  }
  // The private area is a new file system: the rule on the folder it covers does not reach into it.
  if (::mount("tmpfs", kSemaphoreArea, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0 && prepared.device_writes) {
    const int fd = ::open(kSemaphoreArea, O_PATH | O_CLOEXEC);
    if (fd >= 0) {
      landlock_path_beneath_attr rule{};
      rule.allowed_access = prepared.fs_handled;
      rule.parent_fd = fd;
      (void)::syscall(SYS_landlock_add_rule, prepared.fs_ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
      ::close(fd);
    }
  }
  (void)::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
}

int confine_self(const PreparedConfinement& prepared) {
#ifdef SYS_landlock_restrict_self
  if (::geteuid() == 0)
    if (int e = drop_capabilities(); e != 0) return e;
  // Required for an unprivileged caller; it also keeps a set-user-id program from leaving the confinement.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (prepared.outer_ruleset && *prepared.outer_ruleset >= 0 &&
      ::syscall(SYS_landlock_restrict_self, *prepared.outer_ruleset, 0) != 0)
    return errno;
  if (::syscall(SYS_landlock_restrict_self, prepared.fs_ruleset, 0) != 0) return errno;
  return 0;
#else
  (void)prepared;
  return ENOSYS;
#endif
}

}  // namespace tarvo::platform
