#include "platform/power.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace tarvo::platform {

namespace {

// An inhibitor that ends by itself (no login manager to ask, a refusal) is reaped at once by a thread of its
// own, which waits on the child's exit handle and on a wake-up the end below gives it.
struct Watcher {
  NativeThread thread;
  int wake = -1;  // eventfd: written to stop the watch
};

struct Inhibitor {
  std::mutex mutex;
  std::optional<Child> child;  // guarded by `mutex`
  // Which inhibitor the watcher watches: a watcher whose child was ended meanwhile leaves the slot alone.
  std::uint64_t generation = 0;  // guarded by `mutex`
  std::optional<Watcher> watcher;  // guarded by `mutex`
  std::function<void(std::uint32_t)> hook;
};

Inhibitor& inhibitor() {
  static Inhibitor* one = new Inhibitor();  // never destroyed: the worker may call at exit
  return *one;
}

constexpr std::size_t kWatcherStackBytes = 256 * 1024;

void watch(Inhibitor& in, std::uint64_t generation, int exit_fd, int wake) {
  pollfd fds[2] = {{exit_fd, POLLIN, 0}, {wake, POLLIN, 0}};
  int ready = 0;
  do {
    ready = ::poll(fds, 2, -1);
  } while (ready < 0 && errno == EINTR);
  ::close(exit_fd);
  if (ready <= 0 || (fds[1].revents & POLLIN) != 0) return;  // told to stop: the end reaps the child
  std::lock_guard lock(in.mutex);
  if (in.generation != generation || !in.child) return;
  auto ended = in.child->try_wait();
  // Gone by itself: the next call that asks for keep-awake starts another.
  if (!ended || *ended) in.child.reset();
}

// What the end takes out of the slot, ended once the slot's lock is released (the watcher may be waiting
// for it).
struct Ended {
  std::optional<Child> child;
  std::optional<Watcher> watcher;
};

Ended take(Inhibitor& in) {
  Ended out{std::move(in.child), std::move(in.watcher)};
  in.child.reset();
  in.watcher.reset();
  ++in.generation;
  return out;
}

void end(Ended ended) {
  if (ended.watcher) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(ended.watcher->wake, &one, sizeof one);  // cannot fail: one count
    ended.watcher->thread.join();
    ::close(ended.watcher->wake);
  }
  if (ended.child) {
    (void)ended.child->kill_tree();
    (void)ended.child->wait();
  }
}

// Starts the watch of the slot's child; without an exit handle or a thread the child is reaped by the next
// call, as before.
void start_watch(Inhibitor& in) {
  auto exit_handle = duplicate_native_handle(in.child->exit_handle());
  if (!exit_handle || !exit_handle->valid()) return;
  const int exit_fd = static_cast<int>(exit_handle->value);
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(exit_fd);
    return;
  }
  const std::uint64_t generation = in.generation;
  auto thread = spawn_thread("tarvo-inhibit", kWatcherStackBytes,
                             [&in, generation, exit_fd, wake] { watch(in, generation, exit_fd, wake); });
  if (!thread) {
    ::close(exit_fd);
    ::close(wake);
    return;
  }
  in.watcher.emplace(Watcher{std::move(*thread), wake});
}

}  // namespace

void set_execution_state_hook(std::function<void(std::uint32_t)> hook) {
  auto& in = inhibitor();
  std::lock_guard lock(in.mutex);
  in.hook = std::move(hook);
}

Status set_thread_execution_state(std::uint32_t flags) {
  auto& in = inhibitor();
  std::unique_lock lock(in.mutex);
  if (in.hook) {
    in.hook(flags);
    return {};
  }
  if ((flags & kEsSystemRequired) == 0) {
    auto ended = take(in);
    lock.unlock();
    end(std::move(ended));
    return {};
  }
  if (in.child) {
    auto ended = in.child->try_wait();
    if (ended && !*ended) return {};  // still holding the machine awake
  }
  // None, or one that ended by itself: its watcher (done or about to be) goes with it.
  auto gone = take(in);
  lock.unlock();
  end(std::move(gone));
  lock.lock();
  if (in.child) return {};  // calls are serialised; another could only come from a second worker
  const std::string program = env_var("TARVO_INHIBIT_PROGRAM").value_or("systemd-inhibit");
  Command command(program);
  command.args({"--what=sleep", "--who=Tarvo", "--why=IM", "--mode=block", "sleep", "infinity"})
      .set_stdin(Stdio::discard)
      .set_stdout(Stdio::discard)
      .set_stderr(Stdio::discard);
  auto child = command.spawn();
  if (!child) return fail(child.error());
  in.child.emplace(std::move(*child));
  start_watch(in);
  return {};
}

}  // namespace tarvo::platform
