#include "common/async/stall_detector.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/async/stack_symbols.h"
#include "common/async/stall_watchdog.h"

namespace tarvo::async {

std::string StallReport::text() const {
  return fmt::format("I/O thread held for at least {} ms by one handler:\n{}", held.count(), trace);
}

namespace detail {

namespace {

constexpr int kMaxFrames = 64;

// Filled by the signal handler on the thread that was asked for its stack.
struct TraceSlot {
  void* frames[kMaxFrames];
  std::atomic<int> count{-1};
};

thread_local TraceSlot* t_slot = nullptr;

int trace_signal() { return SIGRTMIN + 4; }

void on_trace_signal(int) {
  TraceSlot* slot = t_slot;
  if (!slot) return;
  int n = ::backtrace(slot->frames, kMaxFrames);
  slot->count.store(n, std::memory_order_release);
}

void install_handler_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace() loads its unwinder on first use; do that here, not inside the signal handler.
    void* warm[2];
    ::backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_handler = &on_trace_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(trace_signal(), &sa, nullptr);
  });
}

}  // namespace

namespace {

// How long a thread has been runnable but waiting for a processor, from the kernel's per-thread scheduler
// statistics (the second field of its schedstat); nothing where the kernel keeps none.
std::optional<std::chrono::nanoseconds> run_queue_wait(int fd) {
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  unsigned long long running = 0, waiting = 0;
  if (std::sscanf(text, "%llu %llu", &running, &waiting) != 2) return std::nullopt;
  return std::chrono::nanoseconds(waiting);
}

// How many major page faults (a page read from the disk) a thread has taken, from its stat: the tenth field
// after the command name, which may itself hold blanks and parentheses.
std::optional<unsigned long long> major_faults(int fd) {
  if (fd < 0) return std::nullopt;
  char text[1024];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  const char* rest = std::strrchr(text, ')');
  if (!rest) return std::nullopt;
  char state = 0;
  long long skipped[6];
  unsigned long long minor = 0, child_minor = 0, major = 0;
  if (std::sscanf(rest + 1, " %c %lld %lld %lld %lld %lld %lld %llu %llu %llu", &state, &skipped[0],
                  &skipped[1], &skipped[2], &skipped[3], &skipped[4], &skipped[5], &minor, &child_minor,
                  &major) != 10)
    return std::nullopt;
  return major;
}

// How long, in all, at least one task of the machine has waited for memory (the "some" total of the kernel's
// pressure stall information); nothing where the kernel keeps none.
std::optional<std::chrono::microseconds> memory_stall_total(int fd) {
  if (fd < 0) return std::nullopt;
  char text[256];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  const char* total = std::strstr(text, "total=");
  if (!total) return std::nullopt;
  unsigned long long us = 0;
  if (std::sscanf(total + 6, "%llu", &us) != 1) return std::nullopt;
  return std::chrono::microseconds(us);
}

// A memory stall of the machine this long while a probe waited makes the wait nobody's doing.
constexpr std::chrono::microseconds kMemoryStallThatCounts{1000};

}  // namespace

struct StallWatchdog::Thread {
  pthread_t handle;
  std::shared_ptr<TraceSlot> slot;
  int schedstat_fd = -1;
  int stat_fd = -1;
  // Its run-queue wait and major faults when the current probe was posted.
  std::optional<std::chrono::nanoseconds> waited_at_post;
  std::optional<unsigned long long> faults_at_post;
};

StallWatchdog::StallWatchdog(StallDetectorOptions options, Post post)
    : options_(std::move(options)), post_(std::move(post)) {
  if (options_.bound < std::chrono::milliseconds(4)) options_.bound = std::chrono::milliseconds(4);
  install_handler_once();
  memory_pressure_fd_ = ::open("/proc/pressure/memory", O_RDONLY | O_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

StallWatchdog::~StallWatchdog() {
  quiesce();
  if (memory_pressure_fd_ >= 0) ::close(memory_pressure_fd_);
}

void StallWatchdog::quiesce() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void StallWatchdog::register_io_thread() {
  auto slot = std::make_shared<TraceSlot>();
  t_slot = slot.get();
  const std::string stats = fmt::format("/proc/self/task/{}/schedstat", ::gettid());
  const int fd = ::open(stats.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string stat = fmt::format("/proc/self/task/{}/stat", ::gettid());
  const int stat_fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
  std::lock_guard lock(mutex_);
  threads_.push_back(Thread{pthread_self(), std::move(slot), fd, stat_fd, std::nullopt, std::nullopt});
}

void StallWatchdog::unregister_io_thread() {
  const pthread_t self = pthread_self();
  std::lock_guard lock(mutex_);
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    if (pthread_equal(it->handle, self)) {
      if (it->schedstat_fd >= 0) ::close(it->schedstat_fd);
      if (it->stat_fd >= 0) ::close(it->stat_fd);
      threads_.erase(it);
      break;
    }
  }
  t_slot = nullptr;
}

int StallWatchdog::capture_traces(std::vector<std::vector<void*>>& stacks) {
  // Called with mutex_ held, so no thread unregisters (and ends) while it is being asked.
  int received = 0;
  for (auto& th : threads_) {
    th.slot->count.store(-1, std::memory_order_relaxed);
    if (pthread_kill(th.handle, trace_signal()) != 0) continue;
    int n = -1;
    for (int i = 0; i < 500 && (n = th.slot->count.load(std::memory_order_acquire)) < 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto& stack = stacks.emplace_back();
    if (n <= 0) continue;
    ++received;
    // Frame 0 is the signal handler, frame 1 the signal trampoline; frame 2 is where the thread was stopped.
    if (n > 2) stack.assign(th.slot->frames + 2, th.slot->frames + n);
  }
  return received;
}

namespace {

// Named outside the watchdog's lock: the first report reads the program's debug information, which takes a
// while in a large program, and the I/O threads must stay free to stop meanwhile.
std::string describe_stacks(const std::vector<std::vector<void*>>& stacks) {
  std::string out;
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    out += fmt::format("I/O thread {}:\n", i);
    out += stacks[i].empty() ? std::string("  (no stack received)\n")
                             : describe_frames(stacks[i].data(), static_cast<int>(stacks[i].size()),
                                               /*first_is_exact=*/true);
  }
  return out;
}

}  // namespace

std::chrono::steady_clock::duration StallWatchdog::held_since(std::chrono::steady_clock::time_point posted,
                                                             std::chrono::steady_clock::time_point now) const {
  // Time the I/O threads spent runnable but without a processor (a loaded machine) is no handler's doing:
  // the least of it among the threads that could have taken the probe comes off the wait.
  std::optional<std::chrono::nanoseconds> queued;
  for (const auto& th : threads_) {
    if (!th.waited_at_post) continue;
    const auto current = run_queue_wait(th.schedstat_fd);
    if (!current) continue;
    const auto grown = std::max(std::chrono::nanoseconds(0), *current - *th.waited_at_post);
    queued = queued ? std::min(*queued, grown) : grown;
  }
  const auto waited = now - posted;
  if (!queued) return waited;
  return std::max(std::chrono::steady_clock::duration(0),
                  waited - std::chrono::duration_cast<std::chrono::steady_clock::duration>(*queued));
}

void StallWatchdog::mark_post() {
  for (auto& th : threads_) {
    th.waited_at_post = run_queue_wait(th.schedstat_fd);
    th.faults_at_post = major_faults(th.stat_fd);
  }
  memory_stall_at_post_ = memory_stall_total(memory_pressure_fd_);
}

bool StallWatchdog::paged_since_post() const {
  // A machine short of memory holds a thread in reclaim, or behind another task's reclaim, without a page
  // read of its own (no major fault) and without a run-queue wait.
  if (memory_stall_at_post_) {
    const auto now = memory_stall_total(memory_pressure_fd_);
    if (now && *now - *memory_stall_at_post_ >= kMemoryStallThatCounts) return true;
  }
  for (const auto& th : threads_) {
    const auto now = major_faults(th.stat_fd);
    if (!now) continue;
    // A thread registered after the probe was posted has no starting point: what it did since is unknown.
    if (!th.faults_at_post || *now > *th.faults_at_post) return true;
  }
  return false;
}

void StallWatchdog::run() {
  using Clock = std::chrono::steady_clock;
  const auto bound = options_.bound;
  const auto tick = bound / 4;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // One probe in flight at a time: the next is posted once this one has run.
    auto probe = std::make_shared<std::atomic<bool>>(false);
    auto posted = Clock::now();
    mark_post();
    lock.unlock();
    post_([probe] { probe->store(true, std::memory_order_release); });
    lock.lock();
    bool reported = false;
    while (!stopping_ && !probe->load(std::memory_order_acquire)) {
      cv_.wait_for(lock, tick);
      const auto waited = held_since(posted, Clock::now());
      if (!reported && waited >= bound && !probe->load(std::memory_order_acquire)) {
        std::vector<std::vector<void*>> stacks;
        const int received = capture_traces(stacks);
        // The probe may have run while the stacks were taken: the thread was late, not held. No stack at
        // all: no I/O thread has started running handlers yet (a busy machine), which is no stall either.
        if (probe->load(std::memory_order_acquire)) break;
        if (received == 0) continue;
        // The kernel adds a run-queue wait to a thread's statistics only when the thread gets a processor
        // again: a thread preempted just now looked held. Answering the signal gave it one, so its wait is
        // counted now; measured again, a late thread is no held one.
        const auto held = held_since(posted, Clock::now());
        if (held < bound) continue;
        // A thread that read its own code or data back from the disk (a machine short of memory) was held
        // by the paging, not by the handler: the wait starts over, and a handler that really keeps the
        // thread is still reported a bound later.
        if (paged_since_post()) {
          posted = Clock::now();
          mark_post();
          continue;
        }
        reported = true;
        lock.unlock();
        StallReport report{std::chrono::duration_cast<std::chrono::milliseconds>(held), describe_stacks(stacks)};
        if (options_.on_stall) {
          options_.on_stall(report);
        } else {
          std::fprintf(stderr, "%s", report.text().c_str());
        }
        lock.lock();
      }
    }
    if (!stopping_) cv_.wait_for(lock, tick);
  }
}

}  // namespace detail
}  // namespace tarvo::async
