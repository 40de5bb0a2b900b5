/*
 * Jumps the stored time to a later deadline and records the gap; a deadline already reached
 * changes nothing.
 */
#include "support/instant_clock.h"

#include "common/async/task.h"

namespace tarvo::testing {

async::Task<void> InstantClock::sleep_until(MonoTime deadline) {
  {
    std::lock_guard lock(mutex_);
    if (deadline > now_) {
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_));
      now_ = deadline;
    }
  }
  co_return;
}

}  // namespace tarvo::testing
