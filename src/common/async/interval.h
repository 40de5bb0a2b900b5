#pragma once
// Interval: a periodic timer whose first tick is at once. When ticks were missed (the holder was busy
// longer than a period), Burst fires the missed ticks back to back until it has caught up with the
// schedule, while Skip drops them and fires next at the first point of the original schedule after now.
//
//   Interval heartbeat(30s, MissedTicks::Skip);        // or (period, mode, clock) in tests
//   for (;;) { co_await heartbeat.tick(); send_ping(); }
#include "common/async/clock.h"

namespace tarvo::async {

enum class MissedTicks { Burst, Skip };

class Interval {
 public:
  explicit Interval(Duration period, MissedTicks missed = MissedTicks::Burst, Clock& clock = system_clock());

  // Waits for the next tick and gives the time it was scheduled for. Throws operation_aborted when aborted
  // (the schedule is unchanged then).
  Task<Clock::MonoTime> tick();
  // Restarts the schedule: the next tick comes one period from now.
  void reset();
  // Restarts the schedule with the next tick at once.
  void reset_immediately();
  Duration period() const { return period_; }

 private:
  Clock* clock_;
  Duration period_;
  MissedTicks missed_;
  Clock::MonoTime next_;
};

}  // namespace tarvo::async
