#include "common/async/idle_release.h"

#include <algorithm>
#include <memory>

#include "common/async/run_blocking.h"
#include "common/async/task.h"

namespace tarvo::async {

IdleRelease::IdleRelease(Options options) : options_(options), quiet_since_(options_.clock->now()) {}

void IdleRelease::add_step(std::function<void()> step) { steps_->push_back(std::move(step)); }

void IdleRelease::set_busy_check(std::function<Task<bool>()> busy) { busy_ = std::move(busy); }

void IdleRelease::request() noexcept { requested_.store(true, std::memory_order_release); }

Task<bool> IdleRelease::look() {
  {
    std::lock_guard lock(mutex_);
    const auto now = options_.clock->now();
    if (requested_.exchange(false, std::memory_order_acq_rel)) pending_ = true;
    const std::uint64_t activity = activity_.load(std::memory_order_relaxed);
    // Activity since the last look: the quiet spell starts now (at most one look late, never early).
    if (activity != seen_activity_) {
      seen_activity_ = activity;
      quiet_since_ = now;
      pending_ = true;
      co_return false;
    }
    if (!pending_ || releasing_ || now - quiet_since_ < options_.quiet_after) co_return false;
    releasing_ = true;
  }
  // Work that no request marks counts as activity: the quiet spell starts once it is over.
  if (busy_ && co_await busy_()) {
    std::lock_guard lock(mutex_);
    releasing_ = false;
    quiet_since_ = options_.clock->now();
    co_return false;
  }
  {
    std::lock_guard lock(mutex_);
    pending_ = false;
  }
  // Off the I/O thread: the walks over the allocator's arenas and the process's mappings take a while.
  // The work is named, not a temporary of the co_await (the compiler mishandles those).
  auto work = [steps = steps_] {
    for (const auto& step : *steps) {
      try {
        step();
      } catch (...) {
        // A release is best effort: the next step still runs.
      }
    }
    return true;
  };
  (void)co_await run_blocking(std::move(work));
  {
    std::lock_guard lock(mutex_);
    releasing_ = false;
  }
  releases_.fetch_add(1, std::memory_order_acq_rel);
  co_return true;
}

Task<void> IdleRelease::run() {
  const auto every = std::max<std::chrono::milliseconds>(options_.quiet_after / 4, std::chrono::milliseconds(50));
  for (;;) {
    co_await options_.clock->sleep_for(every);
    (void)co_await look();
  }
}

}  // namespace tarvo::async
