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
//   with this program's data home read-only even inside a writable folder, /run and a semaphore area of
//   the child's own, the other programs' sockets in the temporary folder covered (so no local service of
//   theirs is reachable by name) and, in a pid namespace, a /proc of its own tree;
// - a network namespace whose only way out is a user-mode stack (pasta) that reaches the internet but not
//   this machine's loopback, so no local service of the machine (another instance of this program, a
//   database, an X server) hears the child; a proxy on loopback this program uses is reached only through
//   the relay that refuses every destination on this machine (proxy_relay.cpp). Without the stack the
//   namespace has its loopback alone; a conversation's children share one namespace, kept by a holder;
// - no capability and a system-call filter without packet or raw sockets, so no hand-made frame passes
//   the stack's checks.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sched.h>
#include <signal.h>
#include <dirent.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/process_internal.h"
#include "platform/proxy.h"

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
constexpr unsigned kAtEmptyPath = 0x1000;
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
constexpr const char* kSemaphoreArea = "/dev/shm";
// Where other programs keep the local sockets they serve (tmux, the session bus, the agents, databases):
// in the child's view each is a folder of its own.
constexpr const char* kSystemTemporary = "/tmp";
constexpr const char* kRunFolder = "/run";
// The user-mode network stack, from Debian's passt package.
constexpr const char* kNetworkStack = "/usr/bin/pasta";
// Where the child's resolver settings send their queries when the machine's resolver listens on its
// loopback: the stack passes queries to this address on to that resolver, and to nothing else there.
constexpr const char* kForwardedResolver = "169.254.254.53";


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

// The loopback proxies this program is set to use (the child inherits the same settings): the only
// loopback ports its private network leads out of, each through the filtering relay. Only HTTP proxies:
// the relay reads HTTP requests.
struct LoopbackProxy {
  std::string host;
  std::uint16_t port = 0;
};
std::vector<LoopbackProxy> loopback_proxies() {
  std::vector<LoopbackProxy> out;
  const SystemProxySettings settings = system_proxy_settings();
  for (const std::string* value : {&settings.http_proxy, &settings.https_proxy, &settings.all_proxy}) {
    if (value->empty()) continue;
    std::string url = *value;
    if (url.find("://") == std::string::npos) url = "http://" + url;
    auto target = parse_url_target(url);
    if (!target || target->port == 0 || target->scheme != "http") continue;
    const std::string& host = target->host;
    if (!(host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "::1" ||
          host == "0.0.0.0" || host == "::"))
      continue;
    const std::string reached = host.starts_with("127.") || host == "::1" ? host : "127.0.0.1";
    if (std::none_of(out.begin(), out.end(), [&](const LoopbackProxy& p) { return p.port == target->port; }))
      out.push_back({reached, target->port});
  }
  return out;
}

std::mutex g_stack_mutex;
std::string g_network_stack = kNetworkStack;

std::string network_stack_program() {
  std::lock_guard lock(g_stack_mutex);
  return g_network_stack;
}

// Whether this kernel lets the keeper make a network namespace (probed once in a child).
bool network_namespace_available() {
  static const bool available = [] {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) ::_exit(::unshare(CLONE_NEWNET | (::geteuid() == 0 ? 0 : CLONE_NEWUSER)) == 0 ? 0 : 1);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }();
  return available;
}

// The filtering relay that stands between a confined child and a loopback proxy, found beside the programs.
std::optional<std::string> proxy_relay_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto relay = self.parent_path() / "tarvo-proxy-relay";
  if (::access(relay.c_str(), X_OK) != 0) return std::nullopt;
  return relay.string();
}

// The stack's command line: no port of the namespace's loopback leads to the host's but the proxies' (each
// to its relay), no host port leads in, and the gateway address is not the host's loopback. Run as root it
// would change to nobody before opening the namespaces, which only the keeper's descriptors name.
void plan_network(PreparedConfinement& prepared, bool forward_resolver) {
  std::string tcp_out;
  const auto proxies = loopback_proxies();
  const auto relay = proxies.empty() ? std::nullopt : proxy_relay_program();
  if (relay) {
    prepared.relay_args = {*relay};
    for (const auto& proxy : proxies) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      // In the relay the sockets are 3, 4, … in this order.
      const int at = 3 + static_cast<int>(prepared.relay_fds.size());
      prepared.relay_fds.push_back(fd);
      prepared.relay_args.push_back(std::to_string(at) + "=" + proxy.host + ":" + std::to_string(proxy.port));
      if (!tcp_out.empty()) tcp_out += ",";
      tcp_out += std::to_string(proxy.port) + ":" + std::to_string(ntohs(addr.sin_port));
    }
    for (auto& arg : prepared.relay_args) prepared.relay_argv.push_back(arg.data());
    prepared.relay_argv.push_back(nullptr);
  }
  if (tcp_out.empty()) tcp_out = "none";
  auto& a = prepared.net_args;
  a = {"pasta", "--foreground", "--config-net", "--quiet", "-t", "none", "-u", "none", "-T", tcp_out, "-U", "none",
       "--no-map-gw", "--pid"};
  prepared.net_ready_arg = a.size();
  a.push_back("");
  if (forward_resolver) a.insert(a.end(), {"--dns-forward", kForwardedResolver});
  if (::geteuid() == 0) {
    a.insert(a.end(), {"--runas", "0"});
  } else {
    a.push_back("--userns");
    prepared.net_userns_arg = a.size();
    a.push_back("");
  }
  a.push_back("--netns");
  prepared.net_netns_arg = a.size();
  a.push_back("");
  prepared.net_tool = network_stack_program();
  for (auto& arg : a) prepared.net_argv.push_back(arg.data());
  prepared.net_argv.push_back(nullptr);
  if (prepared.net_userns_arg != 0) prepared.net_argv[prepared.net_userns_arg] = prepared.net_userns_text;
  prepared.net_argv[prepared.net_ready_arg] = prepared.net_ready_text;
  prepared.net_argv[prepared.net_netns_arg] = prepared.net_netns_text;
  prepared.private_network = true;
}

// One conversation's network: a small confined process keeps it (its keeper runs the stack), and the
// namespaces are held open here so every later child joins the same one.
struct SharedNetwork {
  std::optional<Child> holder;
  int userns_fd = -1;
  int netns_fd = -1;
  SharedNetwork() = default;
  SharedNetwork(const SharedNetwork&) = delete;
  SharedNetwork& operator=(const SharedNetwork&) = delete;
  ~SharedNetwork() {
    if (userns_fd >= 0) ::close(userns_fd);
    if (netns_fd >= 0) ::close(netns_fd);
    // Without waiting (the last command's end may come on any thread): a reaper of its own takes it.
    if (holder) {
      (void)holder->kill();
      holder->detach();
    }
  }
};

struct NetworkSlot {
  std::mutex mutex;  // one start of a conversation's network at a time
  std::weak_ptr<SharedNetwork> network;
};
std::mutex g_networks_mutex;
std::map<std::string, std::shared_ptr<NetworkSlot>> g_networks;

Result<std::shared_ptr<SharedNetwork>> start_shared_network() {
  auto network = std::make_shared<SharedNetwork>();
  Command keep("sleep");
  keep.arg("infinity")
      .set_stdin(Stdio::discard)
      .set_stdout(Stdio::discard)
      .set_stderr(Stdio::discard)
      .confine_writes(WriteConfinement{});
  auto started = keep.spawn();
  if (!started) return fail(started.error());
  network->holder.emplace(std::move(*started));
  const std::string ns = "/proc/" + std::to_string(network->holder->pid()) + "/ns/";
  network->netns_fd = ::open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC);
  if (network->netns_fd < 0) return fail(os_failure("cannot open the conversation's network", errno));
  if (::geteuid() != 0) {
    network->userns_fd = ::open((ns + "user").c_str(), O_RDONLY | O_CLOEXEC);
    if (network->userns_fd < 0) return fail(os_failure("cannot open the conversation's network", errno));
  }
  return network;
}

// The network of `key`'s children, started when none of them runs.
Result<std::shared_ptr<SharedNetwork>> shared_network(const std::string& key) {
  std::shared_ptr<NetworkSlot> slot;
  {
    std::lock_guard lock(g_networks_mutex);
    std::erase_if(g_networks, [](const auto& entry) {
      std::unique_lock held(entry.second->mutex, std::try_to_lock);
      return held.owns_lock() && entry.second->network.expired();
    });
    auto& found = g_networks[key];
    if (!found) found = std::make_shared<NetworkSlot>();
    slot = found;
  }
  std::lock_guard lock(slot->mutex);
  if (auto network = slot->network.lock()) {
    auto ended = network->holder->try_wait();
    if (ended && !*ended) return network;
  }
  auto made = start_shared_network();
  if (!made) return fail(made.error());
  slot->network = *made;
  return *made;
}

bool loopback_address(std::string_view address) {
  return address.starts_with("127.") || address == "::1" || address == "0:0:0:0:0:0:0:1";
}

// For resolver settings naming a resolver on loopback: the same settings sending to the forwarder instead,
// written to a file of this user's in the temporary folder; its path, or none when nothing needs changing.
std::optional<std::string> forwarded_resolver_settings(const std::filesystem::path& settings) {
  std::ifstream in(settings);
  if (!in) return std::nullopt;
  std::string text, line;
  bool changed = false, forwarder_named = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, address;
    words >> key >> address;
    if (key == "nameserver" && loopback_address(address)) {
      changed = true;
      if (forwarder_named) continue;
      // Appended, not concatenated: GCC 12's Release build reads past the literal in the concatenation.
      line.assign("nameserver ");
      line.append(kForwardedResolver);
      forwarder_named = true;
    }
    text += line;
    text += '\n';
  }
  if (!changed) return std::nullopt;
  const std::string path = std::string(kSystemTemporary) + "/.tarvo-resolver-" + std::to_string(::geteuid());
  // Kept while it says the same, so views that show it never see it change; else a new file replaces it.
  // Another user's file there (the folder is everyone's) is never taken.
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
    struct stat st {};
    std::string kept(text.size() + 1, '\0');
    const bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                      ::read(fd, kept.data(), kept.size()) == static_cast<ssize_t>(text.size()) &&
                      kept.compare(0, text.size(), text) == 0;
    ::close(fd);
    if (same) return path;
  }
  const std::string fresh = path + "." + std::to_string(::getpid()) + "." + std::to_string(::gettid());
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (written && ::rename(fresh.c_str(), path.c_str()) == 0) return path;
  ::unlink(fresh.c_str());
  return std::nullopt;
}

// Decimal digits of `n` at `out` (no terminator); answers how many.
int put_decimal(char* out, unsigned long n) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0 && count < 23);
  for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

// "/proc/<pid>/ns/<kind>" or "/proc/self/fd/<fd>" into `out` (at least 40 bytes).
void proc_path(char* out, const char* middle_kind, unsigned long n, const char* tail) {
  int at = 0;
  for (const char* c = "/proc/"; *c; ++c) out[at++] = *c;
  for (const char* c = middle_kind; *c; ++c) out[at++] = *c;
  at += put_decimal(out + at, n);
  for (const char* c = tail; *c; ++c) out[at++] = *c;
  out[at] = '\0';
}

// Makes each missing folder of `path` (and the last as a file when `last_is_file`); only system calls.
void make_place(const char* path, bool last_is_file) {
  char buf[4096];
  std::size_t n = std::strlen(path);
  if (n == 0 || n >= sizeof buf) return;
  std::memcpy(buf, path, n + 1);
  for (std::size_t i = 1; i <= n; ++i) {
    if (buf[i] != '/' && buf[i] != '\0') continue;
    const char kept = buf[i];
    buf[i] = '\0';
    if (kept == '\0' && last_is_file) {
      const int fd = ::open(buf, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) ::close(fd);
    } else {
      (void)::mkdir(buf, 0700);
    }
    buf[i] = kept;
  }
}

bool path_below(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The local sockets in `dir`, and in its folders down to `depth`, without following links.
// The walk looks at no more than `budget` entries in all.
constexpr int kSealDepth = 32;
constexpr std::size_t kSealWalkLimit = 20000;
void seal_sockets_in(PreparedConfinement& prepared, const std::filesystem::path& dir, int depth,
                     std::size_t& budget) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end && budget > 0; it.increment(ec)) {
    --budget;
    const auto type = it->symlink_status(ec).type();
    if (type == std::filesystem::file_type::socket) {
      prepared.sealed_sockets.push_back(it->path().string());
    } else if (type == std::filesystem::file_type::directory && depth > 1) {
      seal_sockets_in(prepared, it->path(), depth - 1, budget);
    }
  }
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

// No capability at all, in any set, also for a child that runs as root or that holds every capability of
// a user namespace of its own: nothing it starts can regain one (the bounding set is empty, and a
// root-owned or file-capable program gains none at exec). Rights it lacks are simply not dropped.
int drop_capabilities() {
  // Before the drop takes the right to set them: root is no longer special at exec, for good.
  constexpr unsigned long kSecureBits = 0x1 | 0x2 | 0x4 | 0x8 | 0x40 | 0x80;  // noroot, no setuid fixup, no raise
  (void)::prctl(PR_SET_SECUREBITS, kSecureBits, 0, 0, 0);
  for (int cap = 0; cap < 64; ++cap)
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1) (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capset, &header, data) != 0) return errno;
  return 0;
}

// The system-call filter of a confined child, as the kernel takes it: no packet socket and no raw IP
// socket (hand-made frames would reach past the fence whatever the addresses say), no socket family that
// ordinary programs do not use, and no io_uring, whose requests open sockets without the calls the filter
// sees. Local, IP and netlink sockets (interface lists, name lookups) stay. Built once, before any fork.
const std::vector<sock_filter>& socket_filter() {
  static const std::vector<sock_filter> program = [] {
    std::vector<sock_filter> out;
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) return out;
#if defined(__x86_64__)
    (void)seccomp_arch_add(ctx, SCMP_ARCH_X86);
    (void)seccomp_arch_add(ctx, SCMP_ARCH_X32);
#endif
    bool ok = true;
    const auto refused = SCMP_ACT_ERRNO(EAFNOSUPPORT);
    auto rule = [&](std::uint32_t action, int call, std::initializer_list<scmp_arg_cmp> args) {
      const std::vector<scmp_arg_cmp> list(args);
      if (seccomp_rule_add_array(ctx, action, call, static_cast<unsigned>(list.size()), list.data()) != 0)
        ok = false;
    };
    const int socket_calls[] = {SCMP_SYS(socket), SCMP_SYS(socketpair)};
    for (int call : socket_calls) {
      // Every family but local (1), IPv4 (2), IPv6 (10) and netlink (16).
      rule(refused, call, {SCMP_A0_32(SCMP_CMP_EQ, 0)});
      for (unsigned family = 3; family <= 15; ++family)
        if (family != AF_INET6) rule(refused, call, {SCMP_A0_32(SCMP_CMP_EQ, family)});
      rule(refused, call, {SCMP_A0_32(SCMP_CMP_GE, AF_NETLINK + 1)});
      for (unsigned family : {unsigned{AF_INET}, unsigned{AF_INET6}})
        for (unsigned type : {unsigned{SOCK_RAW}, unsigned{SOCK_PACKET}})
          rule(SCMP_ACT_ERRNO(EPERM), call,
               {SCMP_A0_32(SCMP_CMP_EQ, family), SCMP_A1_32(SCMP_CMP_MASKED_EQ, 0xf, type)});
    }
    for (int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)})
      rule(SCMP_ACT_ERRNO(EPERM), call, {});
#if defined(__x86_64__)
    // The 32-bit programs' multiplexed socket call carries its arguments in memory, out of the filter's
    // sight: refused, so their C library uses the direct calls filtered above.
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(socketcall), 0) != 0 && errno != EDOM) ok = false;
#endif
    const int fd = ok ? ::memfd_create("socket-filter", MFD_CLOEXEC) : -1;
    if (fd >= 0 && seccomp_export_bpf(ctx, fd) == 0) {
      const off_t size = ::lseek(fd, 0, SEEK_END);
      if (size > 0 && size % static_cast<off_t>(sizeof(sock_filter)) == 0) {
        out.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
        if (::pread(fd, out.data(), static_cast<std::size_t>(size), 0) != size) out.clear();
      }
    }
    if (fd >= 0) ::close(fd);
    seccomp_release(ctx);
    return out;
  }();
  return program;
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

NetworkFence confined_network_fence() {
  using Kind = NetworkFence::Kind;
  if (!namespaces_available() || !network_namespace_available())
    return {Kind::Unfenced,
            "Network not fenced: this system cannot give the command a network of its own, so it shares the "
            "machine's network and reaches its local services (this program's own ports aside)."};
  const std::string stack = network_stack_program();
  const char* back = "; installing it, or fullAccess mode, gives the command the network.";
  if (::access(stack.c_str(), X_OK) != 0)
    return {Kind::LoopbackOnly,
            "Network fenced off: the command's network is its own loopback alone (no internet, no service of this "
            "machine) because the user-mode network stack " + stack + " (Debian's passt package) is missing" +
                back};
  if (::access("/dev/net/tun", R_OK | W_OK) != 0)
    return {Kind::LoopbackOnly,
            "Network fenced off: the command's network is its own loopback alone (no internet, no service of this "
            "machine) because /dev/net/tun is not usable by this user; access to it for this user, or fullAccess "
            "mode, gives the command the network."};
  return {Kind::Fenced, {}};
}

void set_network_stack_program(std::filesystem::path program) {
  std::lock_guard lock(g_stack_mutex);
  g_network_stack = program.string();
}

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
  for (int fd : relay_fds) ::close(fd);
  for (const auto& m : view)
    if (m.fd >= 0) ::close(m.fd);
  if (resolver_fd >= 0) ::close(resolver_fd);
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
  prepared->namespaces = namespaces_available();
  if (prepared->namespaces) {
    prepared->run_user_dir = std::string(kRunFolder) + "/user/" + std::to_string(::geteuid());
    std::error_code ec;
    const auto resolver = std::filesystem::canonical("/etc/resolv.conf", ec);
    std::optional<std::string> forwarded;
    const NetworkFence fence = confined_network_fence();
    if (fence.kind != NetworkFence::Kind::Unfenced) {
      if (fence.kind == NetworkFence::Kind::Fenced && !ec) forwarded = forwarded_resolver_settings(resolver);
      std::shared_ptr<SharedNetwork> shared;
      if (!confinement.network_key.empty()) {
        // A conversation's network that cannot be started leaves the child one of its own.
        if (auto found = shared_network(confinement.network_key)) shared = *found;
      }
      if (shared) {
        prepared->join_userns_fd = shared->userns_fd;
        prepared->join_netns_fd = shared->netns_fd;
        prepared->network_hold = shared;
      } else {
        prepared->own_network = true;
        if (fence.kind == NetworkFence::Kind::Fenced) plan_network(*prepared, forwarded.has_value());
      }
    }
    if (confinement.device_writes) prepared->own_temporary = prepared->run_user_dir + "/tmp";
    // The resolver settings stay in the view where the child's own /run covers them, or point at the
    // stack's forwarder where they name a resolver on the machine's loopback.
    if (!ec && (forwarded || path_below(resolver.string(), kRunFolder))) {
      prepared->resolver_file = resolver.string();
      prepared->resolver_source = forwarded.value_or(resolver.string());
    }
  }
  auto writable = [&](const std::filesystem::path& where, std::uint64_t allowed) -> Status {
    if (where.empty() || !where.is_absolute()) return {};
    if (auto st = add_path_rule(ruleset, where, allowed, handled); !st) return st;
    std::error_code ec;
    const auto status = std::filesystem::status(where, ec);
    const std::string text = where.string();
    if (std::filesystem::exists(status))
      prepared->view.push_back({text, false, std::filesystem::is_directory(status), false, -1});
    return {};
  };
  for (const auto& dir : confinement.writable_dirs) {
    // In the folders every program shares, no connection to a local socket (others' servers keep theirs
    // there); the child's own go in its own temporary folder.
    const bool shared = std::find(confinement.shared_dirs.begin(), confinement.shared_dirs.end(), dir) !=
                        confinement.shared_dirs.end();
    if (auto st = writable(dir, shared ? handled & ~kAccessResolveUnix : handled); !st) return fail(st.error());
  }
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
  // This program's own folders stay read-only, and the local sockets in them (its desktop socket) are
  // covered, whatever writable folder holds them.
  for (const auto& dir : confinement.read_only_dirs) {
    std::error_code ec;
    if (dir.empty() || !dir.is_absolute() || !std::filesystem::is_directory(dir, ec)) continue;
    prepared->view.push_back({dir.string(), true, true, false, -1});
    std::size_t budget = kSealWalkLimit;
    seal_sockets_in(*prepared, dir, 1, budget);
  }
  // The temporary folders are shared with every program (so the file tools and the command see the same
  // files there): the sockets other programs serve in them (tmux, the X server, agents, databases,
  // browsers) are covered instead, to the depth where they keep them.
  // Where the kernel cannot refuse the connections themselves, at any depth as they are now (a socket
  // made later stays reachable there).
  if (prepared->namespaces && !resolve_unix_known()) {
    std::size_t budget = kSealWalkLimit;
    seal_sockets_in(*prepared, kSystemTemporary, kSealDepth, budget);
    std::error_code ec;
    const auto own_temporary = std::filesystem::temp_directory_path(ec);
    if (!ec && own_temporary != kSystemTemporary) seal_sockets_in(*prepared, own_temporary, kSealDepth, budget);
  }
  // Shallowest first; at one depth the read-only copy goes last, so a folder named both stays read-only.
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(prepared->view.begin(), prepared->view.end(), [&](const auto& a, const auto& b) {
    if (depth(a.path) != depth(b.path)) return depth(a.path) < depth(b.path);
    return !a.read_only && b.read_only;
  });
  for (auto& m : prepared->view) m.below_private = prepared->namespaces && path_below(m.path, kRunFolder);
  auto outer = outer_ruleset();
  if (!outer) return fail(outer.error());
  prepared->outer_ruleset = *outer;
  const auto& filter = socket_filter();
  prepared->socket_filter.len = static_cast<unsigned short>(filter.size());
  prepared->socket_filter.filter = const_cast<sock_filter*>(filter.data());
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

// A new file system of the child's own over `where`, all of whose rights the write rule then grants (the
// rule on the folder it covers does not reach into it).
void mount_own_area(PreparedConfinement& prepared, const char* where, const char* options) {
  if (::mount("tmpfs", where, "tmpfs", MS_NOSUID | MS_NODEV, options) != 0 || !prepared.device_writes) return;
  const int fd = ::open(where, O_PATH | O_CLOEXEC);
  if (fd < 0) return;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = prepared.fs_handled;
  rule.parent_fd = fd;
  (void)::syscall(SYS_landlock_add_rule, prepared.fs_ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  ::close(fd);
}

void enter_read_only_view(PreparedConfinement& prepared) {
  if (::unshare(CLONE_NEWNS) != 0) return;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  // Copies of what goes over the read-only view, taken while all is still as the machine has it.
  auto clone = [](const char* path, bool recursive) {
    return static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, path,
                                      kOpenTreeClone | kOpenTreeCloexec | (recursive ? kAtRecursive : 0)));
  };
  MountAttr read_only{kMountAttrRdonly, 0, 0, 0};
  for (auto& m : prepared.view) {
    m.fd = clone(m.path.c_str(), m.is_dir);
    if (m.fd >= 0 && m.read_only &&
        ::syscall(SYS_mount_setattr, m.fd, "", kAtEmptyPath | kAtRecursive, &read_only, sizeof read_only) != 0) {
      ::close(m.fd);
      m.fd = -1;
    }
  }
  if (!prepared.resolver_file.empty()) prepared.resolver_fd = clone(prepared.resolver_source.c_str(), false);
  if (::syscall(SYS_mount_setattr, AT_FDCWD, "/", kAtRecursive, &read_only, sizeof read_only) != 0) return;
  // Other programs' sockets and the system bus live in /run: the child sees a /run of its own.
  if (prepared.namespaces) {
    struct stat st {};
    if (::lstat(kRunFolder, &st) == 0 && S_ISDIR(st.st_mode)) {
      mount_own_area(prepared, kRunFolder, "mode=0755");
      make_place(prepared.run_user_dir.c_str(), false);
      if (!prepared.own_temporary.empty()) make_place(prepared.own_temporary.c_str(), false);
      if (prepared.resolver_fd >= 0 && path_below(prepared.resolver_file, kRunFolder))
        make_place(prepared.resolver_file.c_str(), true);
    }
  }
  if (prepared.resolver_fd >= 0)
    (void)::syscall(SYS_move_mount, prepared.resolver_fd, "", AT_FDCWD, prepared.resolver_file.c_str(),
                    kMoveMountFEmptyPath);
  if (prepared.resolver_fd >= 0) {
    ::close(prepared.resolver_fd);
    prepared.resolver_fd = -1;
  }
  for (auto& m : prepared.view) {
    if (m.fd < 0) continue;
    if (m.below_private) make_place(m.path.c_str(), !m.is_dir);
    (void)::syscall(SYS_move_mount, m.fd, "", AT_FDCWD, m.path.c_str(), kMoveMountFEmptyPath);
    ::close(m.fd);
    m.fd = -1;
  }
  for (const auto& socket : prepared.sealed_sockets)
    (void)::mount("/dev/null", socket.c_str(), nullptr, MS_BIND, nullptr);
  mount_own_area(prepared, kSemaphoreArea, "mode=1777");
  (void)::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
}

void run_network_helper(PreparedConfinement& prepared, int go_r, int configured_w, pid_t keeper) {
  // The stack ends with the keeper, however the keeper ends.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() != keeper) ::_exit(126);
  char byte = 0;
  ssize_t got;
  do {
    got = ::read(go_r, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(126);
  // The namespaces as descriptors: the stack may have dropped the rights to open another process's.
  char path[40];
  int keep[3] = {-1, -1, -1};
  if (prepared.net_userns_arg != 0) {
    proc_path(path, "", static_cast<unsigned long>(keeper), "/ns/user");
    keep[0] = ::open(path, O_RDONLY);
    if (keep[0] < 0) ::_exit(126);
    proc_path(prepared.net_userns_text, "self/fd/", static_cast<unsigned long>(keep[0]), "");
  }
  proc_path(path, "", static_cast<unsigned long>(keeper), "/ns/net");
  keep[1] = ::open(path, O_RDONLY);
  if (keep[1] < 0) ::_exit(126);
  proc_path(prepared.net_netns_text, "self/fd/", static_cast<unsigned long>(keep[1]), "");
  keep[2] = ::dup(configured_w);  // without close-on-exec
  if (keep[2] < 0) ::_exit(126);
  proc_path(prepared.net_ready_text, "self/fd/", static_cast<unsigned long>(keep[2]), "");
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0)
    for (int target = 0; target < 3; ++target) ::dup2(null, target);
  static char* const kNoEnvironment[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  // Nothing of this program's stays open in the stack but what it is handed.
  std::sort(keep, keep + 3);
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < 0) continue;
    if (static_cast<unsigned>(fd) > from) (void)::syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1, 0u);
    from = static_cast<unsigned>(fd) + 1;
  }
  (void)::syscall(SYS_close_range, from, ~0u, 0u);
  ::execve(prepared.net_tool.c_str(), prepared.net_argv.data(), kNoEnvironment);
  ::_exit(127);
}

void run_relay_helper(PreparedConfinement& prepared) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // The listening sockets become 3, 4, … (moved out of the way first, so none is overwritten).
  const int count = static_cast<int>(prepared.relay_fds.size());
  int moved[16];
  if (count > 16) ::_exit(126);
  for (int i = 0; i < count; ++i) {
    moved[i] = ::fcntl(prepared.relay_fds[static_cast<std::size_t>(i)], F_DUPFD_CLOEXEC, 3 + count);
    if (moved[i] < 0) ::_exit(126);
  }
  for (int i = 0; i < count; ++i)
    if (::dup2(moved[i], 3 + i) < 0) ::_exit(126);
  (void)::syscall(SYS_close_range, static_cast<unsigned>(3 + count), ~0u, 0u);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0)
    for (int target = 0; target < 3; ++target) ::dup2(null, target);
  if (null > 2 + count) ::close(null);
  static char* const kNoEnvironment[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  ::execve(prepared.relay_argv[0], prepared.relay_argv.data(), kNoEnvironment);
  ::_exit(127);
}

int confine_self(const PreparedConfinement& prepared) {
#ifdef SYS_landlock_restrict_self
  if (int e = drop_capabilities(); e != 0) return e;
  // Required for an unprivileged caller; it also keeps a set-user-id program from leaving the confinement.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (prepared.socket_filter.len > 0 &&
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prepared.socket_filter, 0, 0) != 0)
    return errno;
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
