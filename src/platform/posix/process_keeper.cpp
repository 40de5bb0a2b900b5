// The keeper: a small process between this program and a contained child. It adopts whatever the child's
// tree orphans, ends the whole tree when this program dies or asks, and for a confined child puts the tree
// in namespaces of its own (see write_confinement.cpp) where it can reach neither the keeper nor this
// program. Between fork and exec only system calls run here.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "platform/posix/process_internal.h"

namespace tarvo::platform {

namespace {

struct Dirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Closes descriptors first..last; one by one up to the open-file limit where close_range is missing.
void close_span(unsigned first, unsigned last) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  rlimit lim{};
  unsigned top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < top) top = static_cast<unsigned>(lim.rlim_cur);
  for (unsigned fd = first; fd <= last && fd < top; ++fd) ::close(static_cast<int>(fd));
}

// Closes every descriptor from 3 up but the ones in `keep` (ascending, -1 entries ignored).
void close_all_but(std::initializer_list<int> keep) {
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < 3 || static_cast<unsigned>(fd) < from) continue;
    if (static_cast<unsigned>(fd) > from) close_span(from, static_cast<unsigned>(fd) - 1);
    from = static_cast<unsigned>(fd) + 1;
  }
  close_span(from, ~0U);
}

// SIGKILL to every process whose parent is the caller, found by a walk of /proc without allocating.
void kill_own_children() {
  const pid_t self = ::getpid();
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const Dirent64*>(buf + off);
      off += d->d_reclen;
      long pid = 0;
      const char* c = d->d_name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 0) continue;
      char path[40] = "/proc/";
      std::size_t len = 6;
      for (const char* q = d->d_name; *q && len < 30; ++q) path[len++] = *q;
      for (const char* q = "/stat"; *q; ++q) path[len++] = *q;
      path[len] = '\0';
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char stat[512];
      ssize_t got = ::read(fd, stat, sizeof stat - 1);
      ::close(fd);
      if (got <= 0) continue;
      // "pid (comm) S ppid ...": the name may hold anything, so start after the last ")".
      ssize_t close = got - 1;
      while (close >= 0 && stat[close] != ')') --close;
      if (close < 0 || close + 4 >= got) continue;
      ssize_t at = close + 4;  // past ") S "
      long ppid = 0;
      for (; at < got && stat[at] >= '0' && stat[at] <= '9'; ++at) ppid = ppid * 10 + (stat[at] - '0');
      if (ppid == self) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ::close(dir);
}

// Brings up the loopback device of the caller's network namespace; only system calls.
void bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ifreq req{};
  req.ifr_name[0] = 'l';
  req.ifr_name[1] = 'o';
  if (::ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) == 0) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    (void)::ioctl(fd, SIOCSIFFLAGS, &req);
  }
  ::close(fd);
}

// Reports the child's wait status once; a report to a reader that has gone does not matter.
void report_status(int status_w, int st) { [[maybe_unused]] auto w = ::write(status_w, &st, sizeof st); }

// Reaps whatever has ended, without waiting, reporting the child's status the first time it is seen; the
// keeper leaves once nothing is left below it.
void reap_ended(pid_t child, int status_w, bool& child_done, bool* child_reaped = nullptr) {
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(-1, &st, WNOHANG | __WALL);
    if (r > 0) {
      if (r == child && child_reaped) *child_reaped = true;
      if (r == child && !child_done) {
        child_done = true;
        report_status(status_w, st);
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == ECHILD) ::_exit(0);
    return;
  }
}

// Everything below the keeper ends: each round kills its children, whose own children it then adopts.
// The child's status is still reported when it is reaped here.
[[noreturn]] void end_everything_and_leave(pid_t child, int status_w, bool child_done) {
  for (;;) {
    kill_own_children();
    // Reap what has ended; the next round kills what was adopted meanwhile, never waiting on one alone.
    reap_ended(child, status_w, child_done);
    timespec nap{0, 5'000'000};
    ::nanosleep(&nap, nullptr);
  }
}

// Nothing of this program's (its output, its log) stays open in a process of the child's tree.
void standard_streams_to_null() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int target = 0; target < 3; ++target) ::dup2(null, target);
  if (null > 2) ::close(null);
}

[[noreturn]] void give_up_with(int report_w, int e) {
  [[maybe_unused]] auto w = ::write(report_w, &e, sizeof e);
  ::_exit(127);
}

// The child itself: its streams, its folder, no descriptor but the report, the confinement, the program.
[[noreturn]] void exec_child(const KeeperPlan& p) {
  for (int target = 0; target < 3; ++target) {
    int from = p.stdio[target];
    if (from == kInheritStream) continue;
    if (from == kNullStream) {
      from = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (from < 0) give_up_with(p.report_w, errno);
    }
    if (::dup2(from, target) < 0) give_up_with(p.report_w, errno);
  }
  if (p.cwd && ::chdir(p.cwd) != 0) give_up_with(p.report_w, errno);
  // The rulesets are close-on-exec: installed first, then every other descriptor goes.
  if (p.confinement)
    if (int e = confine_self(*p.confinement); e != 0) give_up_with(p.report_w, e);
  close_all_but({p.report_w});
  ::execve(p.exe, p.argv, p.envp);
  give_up_with(p.report_w, errno);
}

// The first process of a confined child's own pid namespace: it makes the read-only view, starts the child
// and reaps the tree, reporting the child's status. Being that namespace's first process, nothing of the
// tree can signal it, and when it ends (the keeper kills it) the kernel ends everything in the namespace.
[[noreturn]] void run_namespace_root(const KeeperPlan& p) {
  // The keeper lies outside the namespace (its pid reads as 0 here): its end is this process's end.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  enter_read_only_view(*p.confinement);
  const pid_t child = ::fork();
  if (child < 0) give_up_with(p.report_w, errno);
  if (child == 0) exec_child(p);
  close_all_but({p.status_w});
  standard_streams_to_null();
  bool child_done = false;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(-1, &st, __WALL);
    if (r == child && !child_done) {
      child_done = true;
      report_status(p.status_w, st);
    }
    if (r < 0 && errno == ECHILD) ::_exit(0);
  }
}

[[noreturn]] void run_keeper(const KeeperPlan& p) {
  auto give_up = [&](int e) { give_up_with(p.report_w, e); };
  if (p.own_group && ::setpgid(0, 0) != 0) give_up(errno);
  // Default dispositions and an open mask, for the keeper and (inherited) the child.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Orphans of the child's tree come to the keeper instead of the system's reaper.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) give_up(errno);
  const int parent_fd = open_pidfd(p.parent);
  if (::getppid() != p.parent) ::_exit(127);  // the program is already gone
  // A confined child gets a pid namespace of its own, so it sees neither the keeper nor this program; an
  // unprivileged keeper needs a user namespace for that, which keeps its ids.
  bool in_namespace = false;
  if (p.confinement && p.confinement->namespaces) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // The network stack runs from here, outside the namespaces, once they are made: a helper forked now
    // waits for the word.
    const bool own_network = p.confinement->private_network;
    int go[2] = {-1, -1}, configured[2] = {-1, -1};
    pid_t helper = -1;
    if (own_network && ::pipe2(go, O_CLOEXEC) == 0) {
      if (::pipe2(configured, O_CLOEXEC) == 0) {
        const pid_t keeper = ::getpid();
        helper = ::fork();
        if (helper == 0) {
          ::close(go[1]);
          ::close(configured[0]);
          run_network_helper(*p.confinement, go[0], configured[1], keeper);
        }
        ::close(configured[1]);
      }
      ::close(go[0]);
      if (helper <= 0) ::close(go[1]);
    }
    // The relay to the loopback proxies stays on this machine's network, beside the stack.
    if (helper > 0 && !p.confinement->relay_argv.empty()) {
      const pid_t relay = ::fork();
      if (relay == 0) run_relay_helper(*p.confinement);
    }
    const bool join = p.confinement->join_netns_fd >= 0;
    int flags = CLONE_NEWPID;
    if (join) {
      // The conversation's network (and, for an unprivileged keeper, the user namespace that owns it).
      if (uid != 0 && ::setns(p.confinement->join_userns_fd, CLONE_NEWUSER) != 0) give_up(errno);
      if (::setns(p.confinement->join_netns_fd, CLONE_NEWNET) != 0) give_up(errno);
    } else {
      flags |= (uid == 0 ? 0 : CLONE_NEWUSER) | (p.confinement->own_network ? CLONE_NEWNET : 0);
    }
    if (::unshare(flags) == 0) {
      in_namespace = true;
      if (uid != 0 && !join)
        if (int e = enter_private_user_namespace_maps(uid, gid); e != 0) give_up(e);
    }
    if (helper > 0) {
      // The stack configures the namespace's network and says so; one that fails or hangs is ended, and
      // leaves the child a network of loopback alone. Once running it stays the keeper's child.
      if (in_namespace) {
        const char word = 1;
        [[maybe_unused]] auto w = ::write(go[1], &word, 1);
      }
      ::close(go[1]);
      pollfd wait_for{configured[0], POLLIN, 0};
      char pid_text[16];
      const bool ready = in_namespace && ::poll(&wait_for, 1, 10'000) == 1 &&
                         ::read(configured[0], pid_text, sizeof pid_text) > 0;
      ::close(configured[0]);
      if (!ready) {
        ::kill(helper, SIGKILL);
        int st = 0;
        while (::waitpid(helper, &st, __WALL) < 0 && errno == EINTR) {
        }
      }
    }
    // The child's own loopback is up whatever became of the stack (or where there is none), so its
    // servers still hear it.
    if (in_namespace && p.confinement->own_network) bring_loopback_up();
  }
  const pid_t child = ::fork();
  if (child < 0) give_up(errno);
  if (child == 0) {
    if (in_namespace) run_namespace_root(p);
    exec_child(p);
  }
  const int child_fd = open_pidfd(child);
  // Nothing of the child's streams stays open here, so their readers see the end when the tree is done;
  // nor does anything of this program's.
  {
    int keep[3] = {p.status_w, parent_fd, child_fd};
    std::sort(keep, keep + 3);
    close_all_but({keep[0], keep[1], keep[2]});
  }
  standard_streams_to_null();
  // A report to a reader that has gone must not end the keeper.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, nullptr);
  // SIGTERM asks the keeper to end the tree and leave; the child already runs with an open mask.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  const int term_fd = ::signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK);
  if (term_fd < 0) ::sigprocmask(SIG_UNBLOCK, &term, nullptr);  // then SIGTERM simply ends the keeper
  // In a namespace its first process reports the child's status; the keeper reports only its own child's.
  bool child_done = in_namespace;
  bool child_reaped = false;
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    if (parent_fd >= 0) fds[n++] = {parent_fd, POLLIN, 0};
    if (term_fd >= 0) fds[n++] = {term_fd, POLLIN, 0};
    if (child_fd >= 0) fds[n++] = {child_fd, POLLIN, 0};
    ::poll(fds, n, 200);
    if (::getppid() != p.parent) end_everything_and_leave(child, p.status_w, child_done);
    if (term_fd >= 0) {
      signalfd_siginfo info;
      if (::read(term_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        end_everything_and_leave(child, p.status_w, child_done);
    }
    reap_ended(child, p.status_w, child_done, &child_reaped);
    // The namespace's first process gone, all of the tree is: what is left (the network stack) goes too.
    if (in_namespace && child_reaped) end_everything_and_leave(child, p.status_w, child_done);
  }
}

}  // namespace

Result<std::pair<pid_t, int>> start_keeper(KeeperPlan plan) {
  int status_pipe[2], report_pipe[2];
  if (auto r = make_pipe(status_pipe); !r) return fail(r.error());
  if (auto r = make_pipe(report_pipe); !r) {
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return fail(r.error());
  }
  plan.status_w = status_pipe[1];
  plan.report_w = report_pipe[1];
  plan.parent = ::getpid();
  // No handler of this program may run in the fork before the keeper resets them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) run_keeper(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(status_pipe[1]);
  ::close(report_pipe[1]);
  if (pid < 0) {
    ::close(status_pipe[0]);
    ::close(report_pipe[0]);
    return fail(Error::os(os_error_text(fork_error), fork_error));
  }
  int reported = 0;
  ssize_t n;
  do {
    n = ::read(report_pipe[0], &reported, sizeof reported);
  } while (n < 0 && errno == EINTR);
  ::close(report_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof reported)) {
    ::close(status_pipe[0]);
    reap_blocking(pid);
    return fail(Error::os(os_error_text(reported), reported));
  }
  if (auto r = set_nonblocking(status_pipe[0], true); !r) {
    ::kill(pid, SIGKILL);
    reap_blocking(pid);
    ::close(status_pipe[0]);
    return fail(r.error());
  }
  return std::pair{pid, status_pipe[0]};
}

}  // namespace tarvo::platform
