/*
 * Keeps the schedule as one next due time, moved on only after the wait succeeds.
 */
#include "common/async/interval.h"

#include "common/async/task.h"

namespace tarvo::async {

// A period of zero or less becomes one Duration unit, so the remainder in tick() never divides by
// zero.
Interval::Interval(Duration period, MissedTicks missed, Clock& clock)
    : clock_(&clock),
      period_(period > Duration::zero() ? period : Duration(1)),
      missed_(missed),
      next_(clock.now()) {}

Task<Clock::MonoTime> Interval::tick() {
  auto deadline = next_;
  if (clock_->now() < deadline) co_await clock_->sleep_until(deadline);
  auto now = clock_->now();
  next_ = deadline + period_;
  // With period 10, deadline 100 and now 137, the next tick is 137 + (10 - 7) = 140; at exactly
  // 130 it is also 140.
  if (missed_ == MissedTicks::Skip && next_ <= now) {
    // The next point of the original schedule strictly after now.
    next_ = now + (period_ - (now - deadline) % period_);
  }
  co_return deadline;
}

void Interval::reset() { next_ = clock_->now() + period_; }
void Interval::reset_immediately() { next_ = clock_->now(); }

}  // namespace tarvo::async
