#pragma once
// Shared by the POSIX process files: error texts from errno, descriptor helpers and access to the pipe
// classes' private constructors.
#include <linux/filter.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/process.h"

namespace tarvo::platform {

// "No such file or directory (os error 2)": the operating system's text with its number.
std::string os_error_text(int code);
// An Error whose message is `what` and whose cause is the OS text of `code` (kept as os_code).
Error os_failure(std::string what, int code);

Status set_nonblocking(int fd, bool on);

// A write confinement made ready before the fork: its rulesets and the folders of the child's view.
struct PreparedConfinement {
  int fs_ruleset = -1;
  std::uint64_t fs_handled = 0;
  bool device_writes = true;
  std::shared_ptr<int> outer_ruleset;  // connections and scopes; shared by every confined child
  sock_fprog socket_filter{};          // the system-call filter (built once; empty when none could be)
  bool namespaces = false;             // whether the keeper may give the child a pid and mount namespace
  // What goes over the read-only view, shallowest first so a writable folder inside a read-only one stays
  // writable: each a copy of the folder (or file) taken before the view turned read-only.
  struct ViewMount {
    std::string path;
    bool read_only = false;
    bool is_dir = true;
    bool below_private = false;  // lies in the child's own /run: its place is made first
    int fd = -1;                 // filled between fork and exec
  };
  std::vector<ViewMount> view;
  // Other programs' local sockets (in the temporary folder, in the read-only folders), covered by /dev/null.
  std::vector<std::string> sealed_sockets;
  // The child's own /run holds only the user's runtime folder and the resolver settings when they lie there.
  std::string run_user_dir;  // "/run/user/<uid>"
  std::string resolver_file;    // the resolver settings' real place, when the view shows it anew
  std::string resolver_source;  // what it shows there: the settings themselves or their forwarded form
  int resolver_fd = -1;
  // A network namespace of the child's own (its loopback alone unless the stack below is planned too).
  bool own_network = false;
  // Or the conversation's network, joined by the keeper: its namespaces, kept open by `network_hold`.
  int join_userns_fd = -1, join_netns_fd = -1;
  std::shared_ptr<void> network_hold;
  // The child's own temporary folder (its TMPDIR) in its own /run; empty when it has none.
  std::string own_temporary;
  // A network of the child's own whose only way out is the user-mode stack started by the keeper.
  bool private_network = false;
  // The filtering relay to the loopback proxies, started by the keeper beside the stack: its listening
  // sockets (made here, the relay's 3, 4, … in order) and its command line.
  std::vector<int> relay_fds;
  std::vector<std::string> relay_args;
  std::vector<char*> relay_argv;
  std::string net_tool;  // the stack's program
  std::vector<std::string> net_args;  // its arguments; the namespace paths are put in at the marks
  std::vector<char*> net_argv;
  std::size_t net_userns_arg = 0, net_netns_arg = 0, net_ready_arg = 0;  // the arguments filled in there
  char net_userns_text[40] = {};
  char net_netns_text[40] = {};
  char net_ready_text[40] = {};  // where the stack writes its pid once the network is configured
  PreparedConfinement() = default;
  PreparedConfinement(const PreparedConfinement&) = delete;
  PreparedConfinement& operator=(const PreparedConfinement&) = delete;
  ~PreparedConfinement();
};

Result<std::unique_ptr<PreparedConfinement>> prepare_confinement(const WriteConfinement& confinement);
// For a keeper that made a user namespace: maps the caller's own ids into it. Answers 0 or an errno.
int enter_private_user_namespace_maps(uid_t uid, gid_t gid);
// In the child's first process, in its own pid namespace: a mount namespace whose view is read-only but
// for the writable folders, the read-only folders sealed, others' sockets covered, a private /run,
// /dev/shm and /proc. What fails leaves the view as it is.
void enter_read_only_view(PreparedConfinement& prepared);
// In a forked helper of the keeper, before the keeper enters its namespaces: waits for the byte on
// `go_r` that says they are made, then becomes the user-mode network stack on the keeper's network (and,
// for an unprivileged keeper, user) namespace, which writes its pid to `configured_w` once the network is
// configured and ends with the keeper. Never returns.
[[noreturn]] void run_network_helper(PreparedConfinement& prepared, int go_r, int configured_w, pid_t keeper);
// In a forked helper of the keeper, before the keeper enters its namespaces: becomes the filtering relay
// to the loopback proxies on this machine's network, which ends with the keeper. Never returns.
[[noreturn]] void run_relay_helper(PreparedConfinement& prepared);
// Installs the rulesets on the calling process (and drops a root caller's administrative capabilities);
// for a forked child before exec, so only system calls. Answers 0 or the errno of the failure.
int confine_self(const PreparedConfinement& prepared);

inline constexpr int kInheritStream = -1;
inline constexpr int kNullStream = -2;

// What the forked keeper needs, all prepared before the fork: after it only system calls may run.
struct KeeperPlan {
  int stdio[3] = {kInheritStream, kInheritStream, kInheritStream};  // a descriptor for 0-2, or a mark
  const char* cwd = nullptr;
  const char* exe = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  bool own_group = true;
  PreparedConfinement* confinement = nullptr;
  int status_w = -1;  // the child's wait status is reported here
  int report_w = -1;  // an errno here means the child never started; its closing means exec succeeded
  pid_t parent = -1;
};

// Forks the keeper, which starts the child; answers the keeper's pid and the read end of its reports
// once the child runs (or the reason it could not start).
Result<std::pair<pid_t, int>> start_keeper(KeeperPlan plan);

int open_pidfd(pid_t pid);
void reap_blocking(pid_t pid);
// A pipe whose ends are close-on-exec and never take the numbers 0-2.
Status make_pipe(int fds[2]);

struct PipeAccess {
  static PipeReader reader(int fd) { return PipeReader(fd); }
  static PipeWriter writer(int fd) { return PipeWriter(fd); }
  static int fd(const PipeReader& r) { return r.fd_; }
  static int fd(const PipeWriter& w) { return w.fd_; }
  // Bytes read ahead by read_line, handed over (and cleared) when another reader takes the stream.
  static std::string take_buffered(PipeReader& r) {
    std::string out = r.buf_.substr(r.pos_);
    r.buf_.clear();
    r.pos_ = 0;
    return out;
  }
};

// While alive, a write to a pipe whose reader is gone fails with EPIPE on this thread instead of raising
// SIGPIPE; a SIGPIPE raised meanwhile is consumed so it never reaches the process.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  // Call after a write failed with EPIPE.
  void consume();

 private:
  sigset_t old_mask_;
  bool was_pending_ = false;
};

}  // namespace tarvo::platform
