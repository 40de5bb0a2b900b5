#include "common/async/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/manual_clock.h"

namespace tarvo::async {

namespace {

class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  Task<void> sleep_until(MonoTime deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable_t<Executor>{});
  }
};

}  // namespace

Task<void> Clock::sleep_for(Duration d) { return sleep_until(now() + d); }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock() : ManualClock(WallTime(std::chrono::seconds(1704067200))) {}
ManualClock::ManualClock(WallTime wall) : mono_(std::chrono::hours(24 * 365)), wall_(wall) {}

Clock::MonoTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Task<void> ManualClock::sleep_until(MonoTime deadline) {
  auto waiter = detail::make_waiter();
  {
    std::lock_guard lock(mutex_);
    if (deadline <= mono_) co_return;
    sleepers_.emplace(deadline, waiter);
  }
  auto ec = co_await waiter->wait();
  if (ec) {
    {
      std::lock_guard lock(mutex_);
      for (auto i = sleepers_.begin(); i != sleepers_.end(); ++i) {
        if (i->second == waiter) {
          sleepers_.erase(i);
          break;
        }
      }
    }
    throw_aborted();
  }
}

std::size_t ManualClock::advance(Duration d) {
  std::vector<detail::WaiterPtr> due;
  {
    std::lock_guard lock(mutex_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    auto end = sleepers_.upper_bound(mono_);
    for (auto i = sleepers_.begin(); i != end; ++i) due.push_back(i->second);
    sleepers_.erase(sleepers_.begin(), end);
  }
  std::size_t woken = 0;
  for (auto& w : due) woken += w->wake() ? 1 : 0;
  return woken;
}

void ManualClock::set_wall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

std::optional<Clock::MonoTime> ManualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first;
}

}  // namespace tarvo::async
