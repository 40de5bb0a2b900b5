/*
 * Implements the real clock over the standard clocks and an Asio timer, and a manual clock whose
 * time moves only when told to. Manual sleepers queue a waiter under their deadline in a shared,
 * mutex-guarded state; advance() moves the time, takes out those that are due and wakes them.
 */
#include "common/async/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/manual_clock.h"
#include "common/async/task.h"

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

// The deadline is computed at the call, not when the task is first awaited.
Task<void> Clock::sleep_for(Duration d) { return sleep_until(now() + d); }

Task<void> sleep_for(Duration d, Clock& clock) { return clock.sleep_for(d); }
Task<void> sleep_until(Clock::MonoTime t, Clock& clock) { return clock.sleep_until(t); }

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock() : ManualClock(WallTime(std::chrono::seconds(1704067200))) {}
ManualClock::ManualClock(WallTime wall) : s_(std::make_shared<State>()) {
  s_->mono = MonoTime(std::chrono::hours(24 * 365));
  s_->wall = wall;
}

Clock::MonoTime ManualClock::now() const {
  std::lock_guard lock(s_->mutex);
  return s_->mono;
}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(s_->mutex);
  return s_->wall;
}

Task<void> ManualClock::sleep_until(MonoTime deadline) {
  // The coroutine keeps its own reference, so the state outlives the clock if that is destroyed
  // during the sleep.
  auto s = s_;
  auto waiter = detail::make_waiter();
  {
    std::lock_guard lock(s->mutex);
    // Checked under the same lock as the queueing; otherwise an advance() in between could pass
    // the deadline and leave this sleeper behind.
    if (deadline <= s->mono) co_return;
    s->sleepers.emplace(deadline, waiter);
  }
  if (co_await waiter->wait()) {
    {
      std::lock_guard lock(s->mutex);
      // Matched by waiter, since the deadline alone does not say whose entry it is. Finds nothing
      // if advance() has already taken it out.
      for (auto i = s->sleepers.begin(); i != s->sleepers.end(); ++i) {
        if (i->second == waiter) {
          s->sleepers.erase(i);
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
    std::lock_guard lock(s_->mutex);
    s_->mono += d;
    s_->wall += std::chrono::duration_cast<WallTime::duration>(d);
    // A deadline equal to the new time is due: going from 10 s to 15 s wakes sleepers at 12 s and
    // 15 s but not at 16 s.
    auto end = s_->sleepers.upper_bound(s_->mono);
    for (auto i = s_->sleepers.begin(); i != end; ++i) due.push_back(i->second);
    s_->sleepers.erase(s_->sleepers.begin(), end);
  }
  std::size_t woken = 0;
  // Woken after the unlock, and counted only when wake() reports success.
  for (auto& w : due) woken += w->wake() ? 1 : 0;
  return woken;
}

// Moves wall time alone; sleepers follow monotonic time and stay asleep.
void ManualClock::set_wall(WallTime wall) {
  std::lock_guard lock(s_->mutex);
  s_->wall = wall;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(s_->mutex);
  return s_->sleepers.size();
}

std::optional<Clock::MonoTime> ManualClock::next_deadline() const {
  std::lock_guard lock(s_->mutex);
  if (s_->sleepers.empty()) return std::nullopt;
  return s_->sleepers.begin()->first;
}

}  // namespace tarvo::async
