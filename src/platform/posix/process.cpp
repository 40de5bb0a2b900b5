// Starting, waiting for and killing child processes with posix_spawn, pidfds and process groups.
#include "platform/process.h"
#include "common/async/io_thread_guard.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/posix/process_internal.h"

extern char** environ;

namespace tarvo::platform {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

// A pipe whose ends are close-on-exec and never take the numbers 0-2, so dup2 onto the standard
// streams always produces a fresh descriptor without close-on-exec in the child.
Status make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) < 0) return fail(os_failure("cannot create pipe", errno));
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    int e = errno;
    ::close(fds[i]);
    if (moved < 0) {
      ::close(fds[1 - i]);
      return fail(os_failure("cannot create pipe", e));
    }
    fds[i] = moved;
  }
  return {};
}

void reap_blocking(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

namespace {

using Clock = std::chrono::steady_clock;


// Signals the child through its pidfd where there is one, so a recycled pid is never hit.
int send_signal(pid_t pid, int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) {
    if (syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) return 0;
    if (errno != ENOSYS) return errno;
  }
#endif
  return ::kill(pid, sig) == 0 ? 0 : errno;
}

ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.code = 128 + WTERMSIG(st);
  }
  return s;
}


struct FdCloser {
  std::vector<int> fds;
  ~FdCloser() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

bool is_executable_file(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = EACCES;
    return false;
  }
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    *err = errno;
    return false;
  }
  return true;
}

std::string default_search_path() {
  std::size_t n = confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string out(n, '\0');
  confstr(_CS_PATH, out.data(), n);
  out.resize(n - 1);
  return out;
}

// Wakes a poll() when a cancel token fires. The callback may still run on the cancelling thread after
// this object is gone, so the descriptor is shared with it and closed by whichever lets go last.
class CancelWake {
 public:
  explicit CancelWake(const CancelToken* token) {
    if (!token) return;
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return;
    fd_ = std::shared_ptr<int>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    reg_ = token->on_cancel([fd = fd_] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(*fd, &one, sizeof one);
    });
  }
  int fd() const { return fd_ ? *fd_ : -1; }

 private:
  std::shared_ptr<int> fd_;
  CancelToken::Registration reg_;
};

int poll_timeout_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left < 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1'000'000));
}


}  // namespace

Result<std::filesystem::path> find_program(std::string_view program, std::optional<std::string_view> path,
                                           const std::optional<std::filesystem::path>& cwd) {
  if (program.empty()) return fail("empty program name");
  if (program.find('/') != std::string_view::npos) return std::filesystem::path(program);
  std::string search = path ? std::string(*path) : default_search_path();
  int last_err = ENOENT;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = search.find(':', start);
    std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir.push_back('.');  // an empty entry means the current directory, as in execvp
    std::filesystem::path candidate = std::filesystem::path(dir) / std::string(program);
    if (candidate.is_relative() && cwd) candidate = *cwd / candidate;
    int err = 0;
    // Absolute, because the child changes to its working directory before it starts the program.
    if (is_executable_file(candidate.string(), &err)) return std::filesystem::absolute(candidate);
    if (err == EACCES) last_err = EACCES;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (last_err == EACCES) return fail(Error::os("found on PATH but not executable", EACCES));
  return fail(Error::os("not found on PATH", ENOENT));
}

Result<NativeHandle> duplicate_native_handle(NativeHandle handle) {
  if (!handle.valid()) return fail("no handle to duplicate");
  int fd = ::fcntl(static_cast<int>(handle.value), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return fail(os_failure("cannot duplicate handle", errno));
  return NativeHandle{fd};
}

int current_process_id() { return static_cast<int>(::getpid()); }

bool process_is_running(int pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

std::vector<int> process_descendants(int root) {
  std::vector<std::pair<int, int>> links;  // (pid, parent pid)
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int fd = ::open((it->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    std::string_view stat(buf, static_cast<std::size_t>(n));
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so look after the last ")".
    std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos || close + 4 >= stat.size()) continue;
    std::string_view rest = stat.substr(close + 2);  // "S ppid ..."
    std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) continue;
    int ppid = std::atoi(std::string(rest.substr(blank + 1, 16)).c_str());
    links.emplace_back(std::atoi(name.c_str()), ppid);
  }
  std::vector<int> out;
  std::vector<int> frontier{root};
  while (!frontier.empty()) {
    std::vector<int> next;
    for (int parent : frontier)
      for (const auto& [p, pp] : links)
        if (pp == parent && p != root && std::find(out.begin(), out.end(), p) == out.end()) {
          out.push_back(p);
          next.push_back(p);
        }
    frontier = std::move(next);
  }
  return out;
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_failure("cannot find the running executable", ec.value()));
  return p;
}

struct Child::Impl {
  pid_t pid = -1;
  pid_t pgid = -1;
  int pidfd = -1;
  // With a keeper between us and the child: the keeper's report of the child's end (4 bytes of wait
  // status), then the end of the stream when the keeper itself is gone. `pid` is the keeper's.
  int status_fd = -1;
  std::mutex mutex;  // orders reaping against signalling, so a reaped pid is never signalled
  std::optional<ExitStatus> status;
  bool reaped = false;  // pid has been waited for: from now on it may belong to another process
  std::optional<PipeWriter> in;
  std::optional<PipeReader> out;
  std::optional<PipeReader> err;
  // The conversation's network the child joined, kept while the child's keeper lives.
  std::shared_ptr<void> network_hold;

  ~Impl() {
    if (pidfd >= 0) ::close(pidfd);
    if (status_fd >= 0) ::close(status_fd);
  }

  // Waits for the pid itself (the keeper's, with one). Call under the lock.
  Status reap_locked(bool block) {
    if (reaped) return {};
    int st = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
      if (r == 0) return {};
      if (r == pid) {
        reaped = true;
        if (!status) status = decode_status(st);
        return {};
      }
      if (errno == EINTR) continue;
      return fail(os_failure(fmt::format("cannot wait for process {}", pid), errno));
    }
  }

  Result<std::optional<ExitStatus>> try_wait() {
    std::lock_guard lock(mutex);
    if (status_fd < 0) {
      if (status) return status;
      if (auto r = reap_locked(false); !r) return fail(r.error());
      return status;
    }
    if (!status) {
      int raw = 0;
      ssize_t n = ::read(status_fd, &raw, sizeof raw);
      if (n == static_cast<ssize_t>(sizeof raw)) {
        status = decode_status(raw);
      } else if (n == 0) {
        // The keeper went without a report (it was killed): its own end is the answer.
        if (auto r = reap_locked(true); !r) return fail(r.error());
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return fail(os_failure(fmt::format("cannot wait for process {}", pid), errno));
      }
    }
    // The keeper leaves once nothing of the child's tree is left; reap it then, without waiting.
    if (status && !reaped) {
      if (auto r = reap_locked(false); !r) return fail(r.error());
    }
    return status;
  }

  void reap_waiting() {
    std::lock_guard lock(mutex);
    (void)reap_locked(true);
  }

  Result<std::optional<ExitStatus>> wait_until(std::optional<Clock::time_point> deadline,
                                               const CancelToken* cancel) {
    CancelWake wake(cancel);
    auto backoff = std::chrono::milliseconds(1);
    for (;;) {
      auto r = try_wait();
      if (!r || *r) return r;
      if (cancel && cancel->is_cancelled()) return std::optional<ExitStatus>();
      int timeout = poll_timeout_ms(deadline);
      if (timeout == 0) return std::optional<ExitStatus>();
      const int watched = status_fd >= 0 ? status_fd : pidfd;
      if (watched >= 0) {
        pollfd p[2] = {{watched, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
        ::poll(p, wake.fd() >= 0 ? 2 : 1, timeout);
      } else {
        // No pidfd (old kernel): poll the status with a growing sleep.
        auto nap = backoff;
        if (timeout > 0) nap = std::min(nap, std::chrono::milliseconds(timeout));
        std::this_thread::sleep_for(nap);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(10));
      }
    }
  }

  Status signal_child(int sig) {
    std::lock_guard lock(mutex);
    if (reaped) return {};
    int e = send_signal(pid, pidfd, sig);
    if (e != 0 && e != ESRCH) return fail(os_failure(fmt::format("cannot kill process {}", pid), e));
    return {};
  }

  Status signal_group(int sig) {
    std::lock_guard lock(mutex);
    // Once reaped, the group id (and the pids found below it) may have been handed to other processes.
    if (reaped) return {};
    // Stop the tree first, walking again until no new member shows up, so that nothing forks between the
    // walk and the kill. A stopped process still dies of SIGKILL.
    std::vector<int> tree;
    (void)send_signal(pid, pidfd, SIGSTOP);
    // Only a group of the child's own: one shared with this program is never signalled.
    const bool own_group = pgid == pid;
    if (own_group) ::kill(-pgid, SIGSTOP);
    for (int round = 0; round < 16; ++round) {
      bool grew = false;
      for (int d : process_descendants(pid)) {
        if (std::find(tree.begin(), tree.end(), d) != tree.end()) continue;
        ::kill(d, SIGSTOP);
        tree.push_back(d);
        grew = true;
      }
      if (!grew) break;
    }
    // A keeper that ends with its tree would leave the killed to the system's reaper: it is spared the
    // SIGKILL, reaps them, and goes on SIGTERM (its own walk catching anything this one missed).
    const bool keeper_reaps = status_fd >= 0 && sig == SIGKILL;
    int group_error = 0;
    if (own_group && !keeper_reaps && ::kill(-pgid, sig) != 0 && errno != ESRCH) group_error = errno;
    for (int d : tree) ::kill(d, sig);
    if (keeper_reaps) {
      (void)send_signal(pid, pidfd, SIGTERM);
      (void)send_signal(pid, pidfd, SIGCONT);
      return {};
    }
    // The child may have moved itself to another group.
    int e = send_signal(pid, pidfd, sig);
    if (e != 0 && e != ESRCH) return fail(os_failure(fmt::format("cannot kill process {}", pid), e));
    if (sig != SIGKILL) {
      // Whatever else was asked for, the tree must not stay stopped.
      if (own_group) ::kill(-pgid, SIGCONT);
      for (int d : tree) ::kill(d, SIGCONT);
      (void)send_signal(pid, pidfd, SIGCONT);
    }
    if (group_error != 0) return fail(os_failure(fmt::format("cannot kill process group {}", pgid), group_error));
    return {};
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));  // runs the usual clean-up on what this held
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Child::~Child() {
  if (!impl_) return;
  impl_->in.reset();
  impl_->out.reset();
  impl_->err.reset();
  auto st = impl_->try_wait();
  // Ended, or no longer ours to wait for (reaped elsewhere): its pid may already belong to another process.
  if (!st || (*st && impl_->reaped)) return;
  // Still running, or (with a keeper) ended while processes it started still run: none outlives the Child.
  if (impl_->pgid == impl_->pid || impl_->status_fd >= 0) {
    (void)impl_->signal_group(SIGKILL);
  } else {
    (void)impl_->signal_child(SIGKILL);
  }
  impl_->reap_waiting();
}

int Child::pid() const { return impl_ ? impl_->pid : -1; }
int Child::process_group() const { return impl_ ? impl_->pgid : -1; }

PipeWriter* Child::stdin_pipe() { return impl_ && impl_->in ? &*impl_->in : nullptr; }
PipeReader* Child::stdout_pipe() { return impl_ && impl_->out ? &*impl_->out : nullptr; }
PipeReader* Child::stderr_pipe() { return impl_ && impl_->err ? &*impl_->err : nullptr; }

std::optional<PipeWriter> Child::take_stdin() {
  if (!impl_) return std::nullopt;
  return std::exchange(impl_->in, std::nullopt);
}
std::optional<PipeReader> Child::take_stdout() {
  if (!impl_) return std::nullopt;
  return std::exchange(impl_->out, std::nullopt);
}
std::optional<PipeReader> Child::take_stderr() {
  if (!impl_) return std::nullopt;
  return std::exchange(impl_->err, std::nullopt);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (!impl_) return fail("no child process");
  return impl_->try_wait();
}

Result<ExitStatus> Child::wait() {
  TARVO_ASSERT_OFF_IO_THREAD("Child::wait");
  if (!impl_) return fail("no child process");
  auto r = impl_->wait_until(std::nullopt, nullptr);
  if (!r) return fail(r.error());
  return **r;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit,
                                                  const CancelToken* cancel) {
  if (limit.count() > 0) TARVO_ASSERT_OFF_IO_THREAD("Child::wait_for");
  if (!impl_) return fail("no child process");
  return impl_->wait_until(Clock::now() + limit, cancel);
}

Status Child::kill() {
  if (!impl_) return fail("no child process");
  // The keeper alone would leave the child running without it: the child and its tree go together.
  if (impl_->status_fd >= 0) return impl_->signal_group(SIGKILL);
  return impl_->signal_child(SIGKILL);
}

Status Child::kill_tree() {
  if (!impl_) return fail("no child process");
  if (impl_->pgid != impl_->pid) return fail("the child shares this program's process group");
  return impl_->signal_group(SIGKILL);
}

void Child::detach() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  impl->in.reset();
  impl->out.reset();
  impl->err.reset();
  auto st = impl->try_wait();
  if (st && *st && impl->reaped) return;
  pid_t pid = impl->pid;
  std::thread([pid, hold = std::move(impl->network_hold)]() mutable {
    reap_blocking(pid);
    hold.reset();
  }).detach();
}

NativeHandle Child::exit_handle() const {
  if (!impl_) return {};
  return {impl_->status_fd >= 0 ? impl_->status_fd : impl_->pidfd};
}

Result<Output> Child::communicate(std::string_view input, const CommunicateOptions& options) {
  TARVO_ASSERT_OFF_IO_THREAD("Child::communicate");
  if (!impl_) return fail("no child process");
  auto& in = impl_->in;
  if (!input.empty() && !in) return fail("cannot send input: the child's stdin is not piped");
  std::optional<Clock::time_point> deadline;
  if (options.deadline) deadline = Clock::now() + *options.deadline;

  Output result;
  struct Stream {
    std::optional<PipeReader>* pipe;
    std::string* sink;
    const char* name;
  };
  Stream streams[2] = {{&impl_->out, &result.out, "stdout"}, {&impl_->err, &result.err, "stderr"}};
  auto over_limit = [&](const Stream& s) {
    return fail(fmt::format("child {} exceeds {} bytes", s.name, options.max_bytes));
  };
  for (auto& s : streams) {
    if (!*s.pipe) continue;
    *s.sink = PipeAccess::take_buffered(**s.pipe);
    if (s.sink->size() > options.max_bytes) return over_limit(s);
    if (auto r = set_nonblocking(PipeAccess::fd(**s.pipe), true); !r) return fail(r.error());
  }
  if (in) {
    if (input.empty()) {
      in.reset();
    } else if (auto r = set_nonblocking(PipeAccess::fd(*in), true); !r) {
      return fail(r.error());
    }
  }

  const CancelToken* cancel = options.cancel ? &*options.cancel : nullptr;
  CancelWake wake(cancel);
  std::string chunk(65536, '\0');
  for (;;) {
    pollfd fds[4];
    int n = 0;
    int in_slot = -1, out_slot[2] = {-1, -1};
    if (in) {
      in_slot = n;
      fds[n++] = {PipeAccess::fd(*in), POLLOUT, 0};
    }
    for (int i = 0; i < 2; ++i) {
      if (*streams[i].pipe) {
        out_slot[i] = n;
        fds[n++] = {PipeAccess::fd(**streams[i].pipe), POLLIN, 0};
      }
    }
    if (n == 0) break;
    int wake_slot = -1;
    if (wake.fd() >= 0) {
      wake_slot = n;
      fds[n++] = {wake.fd(), POLLIN, 0};
    }
    if (cancel && cancel->is_cancelled()) return fail("cancelled");
    int timeout = poll_timeout_ms(deadline);
    int ready = timeout == 0 ? 0 : ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(os_failure("cannot poll child pipes", errno));
    }
    if (ready == 0) return fail(fmt::format("timed out after {} ms", options.deadline->count()));
    if (wake_slot >= 0 && fds[wake_slot].revents) return fail("cancelled");

    if (in_slot >= 0 && fds[in_slot].revents) {
      SigpipeGuard guard;
      ssize_t w = ::write(PipeAccess::fd(*in), input.data(), std::min<std::size_t>(input.size(), 65536));
      if (w > 0) {
        input.remove_prefix(static_cast<std::size_t>(w));
        if (input.empty()) in.reset();
      } else if (w < 0 && errno == EPIPE) {
        guard.consume();
        in.reset();  // the child stopped reading its input; what it wrote still counts
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        return fail(os_failure("cannot write to child stdin", errno));
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (out_slot[i] < 0 || !fds[out_slot[i]].revents) continue;
      auto& s = streams[i];
      ssize_t r = ::read(PipeAccess::fd(**s.pipe), chunk.data(), chunk.size());
      if (r > 0) {
        if (s.sink->size() + static_cast<std::size_t>(r) > options.max_bytes) return over_limit(s);
        s.sink->append(chunk.data(), static_cast<std::size_t>(r));
      } else if (r == 0) {
        s.pipe->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return fail(os_failure(fmt::format("cannot read child {}", s.name), errno));
      }
    }
  }
  return result;
}

Result<Child> Command::spawn() const {
  auto failure = [&](Error cause) {
    return fail(Error(fmt::format("cannot start program \"{}\"", program_), cause));
  };
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(program_)) return failure(Error("the program name contains a NUL byte"));
  for (const auto& a : args_)
    if (has_nul(a)) return failure(Error("an argument contains a NUL byte"));

  // The child's environment: inherited (or empty), then the changes in order.
  std::vector<std::string> envs;
  if (!clear_env_)
    for (char** e = environ; e && *e; ++e) envs.emplace_back(*e);
  for (const auto& change : env_) {
    if (change.name.empty() || change.name.find('=') != std::string::npos || has_nul(change.name))
      return failure(Error(fmt::format("invalid environment variable name \"{}\"", change.name)));
    if (change.value && has_nul(*change.value))
      return failure(Error(fmt::format("the value of {} contains a NUL byte", change.name)));
    std::string prefix = change.name + "=";
    std::erase_if(envs, [&](const std::string& e) { return e.starts_with(prefix); });
    if (change.value) envs.push_back(prefix + *change.value);
  }
  std::optional<std::string_view> child_path;
  for (const auto& e : envs)
    if (e.starts_with("PATH=")) child_path = std::string_view(e).substr(5);

  if (cwd_) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*cwd_, ec))
      return failure(Error::os(fmt::format("working directory \"{}\" is not a directory", cwd_->string()),
                               ec ? ec.value() : ENOTDIR));
  }
  auto exe = find_program(program_, child_path, cwd_);
  if (!exe) return failure(exe.error());

  FdCloser child_ends;   // closed in the parent once the child has them
  FdCloser parent_ends;  // closed unless handed to the Child
  int parent_fd[3] = {-1, -1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct SpawnCleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~SpawnCleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  const Stdio modes[3] = {stdin_, stdout_, stderr_};
  int child_stdio[3] = {kInheritStream, kInheritStream, kInheritStream};
  for (int target = 0; target < 3; ++target) {
    switch (modes[target]) {
      case Stdio::inherit:
        break;
      case Stdio::discard:
        child_stdio[target] = kNullStream;
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::pipe: {
        int fds[2];
        if (auto r = make_pipe(fds); !r) return failure(r.error());
        int child_end = target == 0 ? fds[0] : fds[1];
        parent_fd[target] = target == 0 ? fds[1] : fds[0];
        child_ends.fds.push_back(child_end);
        parent_ends.fds.push_back(parent_fd[target]);
        child_stdio[target] = child_end;
        posix_spawn_file_actions_adddup2(&actions, child_end, target);
        break;
      }
    }
  }
  if (cwd_) posix_spawn_file_actions_addchdir_np(&actions, cwd_->c_str());
  // Only the three standard descriptors reach the child, whatever else this process holds open without
  // close-on-exec: an inherited listening socket would keep the port taken by an orphaned command.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Signals this program ignores or handles (SIGPIPE above all) start with their defaults in the child.
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program_.c_str()));
  for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int status_fd = -1;
  std::shared_ptr<void> network_hold;
  if (contain_) {
    std::unique_ptr<PreparedConfinement> prepared;
    if (confinement_) {
      auto made = prepare_confinement(*confinement_);
      if (!made) return failure(made.error());
      prepared = std::move(*made);
    }
    KeeperPlan plan;
    for (int i = 0; i < 3; ++i) plan.stdio[i] = child_stdio[i];
    plan.cwd = cwd_ ? cwd_->c_str() : nullptr;
    plan.exe = exe->c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.own_group = own_group_;
    plan.confinement = prepared.get();
    // A temporary folder of the child's own, where the sockets its tools make are its alone.
    std::string own_temporary;
    std::vector<char*> confined_envp;
    if (prepared && !prepared->own_temporary.empty()) {
      own_temporary = "TMPDIR=" + prepared->own_temporary;
      for (char* e : envp)
        if (e && !std::string_view(e).starts_with("TMPDIR=")) confined_envp.push_back(e);
      confined_envp.push_back(own_temporary.data());
      confined_envp.push_back(nullptr);
      plan.envp = confined_envp.data();
    }
    auto started = start_keeper(plan);
    if (!started) return failure(started.error());
    pid = started->first;
    status_fd = started->second;
    if (prepared) network_hold = prepared->network_hold;
  } else {
    int rc = posix_spawn(&pid, exe->c_str(), &actions, &attr, argv.data(), envp.data());
    if (rc != 0) return failure(Error::os(os_error_text(rc), rc));
  }

  auto impl = std::make_unique<Child::Impl>();
  impl->pid = pid;
  impl->pgid = own_group_ ? pid : ::getpgrp();
  impl->pidfd = open_pidfd(pid);
  impl->status_fd = status_fd;
  impl->network_hold = std::move(network_hold);
  parent_ends.fds.clear();
  if (parent_fd[0] >= 0) impl->in = PipeAccess::writer(parent_fd[0]);
  if (parent_fd[1] >= 0) impl->out = PipeAccess::reader(parent_fd[1]);
  if (parent_fd[2] >= 0) impl->err = PipeAccess::reader(parent_fd[2]);
  return Child(std::move(impl));
}

Result<CompletedOutput> Command::output(std::string_view input, const CommunicateOptions& options) const {
  TARVO_ASSERT_OFF_IO_THREAD("Command::output");
  Command cmd = *this;
  if (!stdin_set_) cmd.stdin_ = input.empty() ? Stdio::discard : Stdio::pipe;
  if (!stdout_set_) cmd.stdout_ = Stdio::pipe;
  if (!stderr_set_) cmd.stderr_ = Stdio::pipe;
  auto start = Clock::now();
  auto child = cmd.spawn();
  if (!child) return fail(child.error());
  auto stop = [&] {
    if (own_group_) {
      (void)child->kill_tree();
    } else {
      (void)child->kill();
    }
    (void)child->wait();
  };
  auto out = child->communicate(input, options);
  if (!out) {
    stop();
    return fail(out.error());
  }
  std::optional<ExitStatus> status;
  if (options.deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(start + *options.deadline - Clock::now());
    auto st = child->wait_for(std::max(left, std::chrono::milliseconds(0)),
                              options.cancel ? &*options.cancel : nullptr);
    if (!st) return fail(st.error());
    status = *st;
  } else if (options.cancel) {
    auto st = child->wait_for(std::chrono::hours(24 * 365), &*options.cancel);
    if (!st) return fail(st.error());
    status = *st;
  } else {
    auto st = child->wait();
    if (!st) return fail(st.error());
    status = *st;
  }
  if (!status) {
    bool cancelled = options.cancel && options.cancel->is_cancelled();
    stop();
    if (cancelled) return fail("cancelled");
    return fail(fmt::format("timed out after {} ms", options.deadline->count()));
  }
  return CompletedOutput{*status, std::move(out->out), std::move(out->err)};
}

}  // namespace tarvo::platform
