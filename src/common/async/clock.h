#pragma once
// Clock: monotonic time, wall time and sleeping, behind one interface so that back-offs, heartbeats and
// schedules can be driven by a ManualClock in tests. Every timer facility (sleep_for, with_timeout,
// sleep_or_cancel, Interval) takes a Clock& and defaults to system_clock().
#include <chrono>

#include "common/async/task_fwd.h"

namespace tarvo::async {

class Clock {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Suspends until now() >= deadline. Throws operation_aborted when the wait is aborted.
  virtual Task<void> sleep_until(MonoTime deadline) = 0;

  Task<void> sleep_for(Duration d);
};

// The real clocks, sleeping on steady_timer.
Clock& system_clock();

Task<void> sleep_for(Duration d, Clock& clock = system_clock());
Task<void> sleep_until(Clock::MonoTime t, Clock& clock = system_clock());

}  // namespace tarvo::async
