#pragma once
// The watchdog thread behind Runtime::Options::stall_detector (see stall_detector.h); internal to the
// runtime.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/async/stall_detector.h"

namespace tarvo::async::detail {

class StallWatchdog {
 public:
  using Post = std::function<void(std::function<void()>)>;
  // `post` queues a probe on the watched io_context.
  StallWatchdog(StallDetectorOptions options, Post post);
  ~StallWatchdog();  // quiesce()s first

  // Ends the watchdog thread: no report after it returns. Idempotent.
  void quiesce();
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  // Each I/O thread registers itself before it runs handlers and unregisters before it ends.
  void register_io_thread();
  void unregister_io_thread();

 private:
  struct Thread;
  void run();
  // How long the probe posted at `posted` has waited by `now`, less the time the I/O threads waited for
  // a processor meanwhile. Called with mutex_ held.
  std::chrono::steady_clock::duration held_since(std::chrono::steady_clock::time_point posted,
                                                 std::chrono::steady_clock::time_point now) const;
  // One stack per registered I/O thread (empty where none arrived), innermost frame first; how many
  // arrived.
  int capture_traces(std::vector<std::vector<void*>>& stacks);
  // Takes each I/O thread's run-queue wait and major-fault count, and the machine's memory stall time, as
  // the new starting point.
  void mark_post();
  // Whether an I/O thread has waited on the disk for a page since mark_post(), or tasks of the machine
  // stalled for memory meanwhile (reclaim, compaction, thrashing). Called with mutex_ held.
  bool paged_since_post() const;

  StallDetectorOptions options_;
  Post post_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Thread> threads_;
  int memory_pressure_fd_ = -1;                                      // /proc/pressure/memory, where there is one
  std::optional<std::chrono::microseconds> memory_stall_at_post_;  // its "some" total at the post
  std::thread thread_;
};

}  // namespace tarvo::async::detail
