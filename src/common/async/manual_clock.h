#pragma once
// ManualClock: a clock that moves only when told. advance() wakes, in deadline order, every sleeper whose
// deadline has come; sleepers resume on their own executors. Thread-safe.
//
//   ManualClock clock;
//   Interval heartbeat(30s, MissedTicks::Skip, clock);
//   clock.advance(30s);  // the waiting tick() completes
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "common/async/clock.h"
#include "common/async/waiter.h"

namespace tarvo::async {

class ManualClock : public Clock {
 public:
  // Starts at an arbitrary fixed monotonic point and at `wall` (default: 2024-01-01T00:00:00Z).
  ManualClock();
  explicit ManualClock(WallTime wall);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  MonoTime now() const override;
  WallTime wall_now() const override;
  Task<void> sleep_until(MonoTime deadline) override;

  // Moves both clocks forward and wakes the sleepers that are due. Returns how many were woken.
  std::size_t advance(Duration d);
  // Sets the wall clock alone (a jump of the user's clock); monotonic time and sleepers are unaffected.
  void set_wall(WallTime wall);
  // Sleepers currently waiting; lets a test wait until a task has reached its sleep.
  std::size_t sleepers() const;
  // The earliest deadline of a waiting sleeper, if any.
  std::optional<MonoTime> next_deadline() const;

 private:
  // Shared with sleeping coroutines, so a sleeper resuming after the clock is gone touches nothing freed.
  struct State {
    std::mutex mutex;
    MonoTime mono;
    WallTime wall;
    std::multimap<MonoTime, detail::WaiterPtr> sleepers;
  };
  std::shared_ptr<State> s_;
};

}  // namespace tarvo::async
