// Sleeping, timeouts, awaiting tokens and the manual clock.
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "async_test_support.h"
#include "common/async/cancelled.h"
#include "common/async/manual_clock.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/timeout.h"

namespace tarvo::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TestRuntime;

// Work that takes `d` on `clock` (the real one where the test is about real timers expiring).
Task<int> answer_after(Clock& clock, Duration d, int value) {
  co_await clock.sleep_for(d);  // the work itself: time passing on `clock`
  co_return value;
}

Task<Result<int>> result_after(Clock& clock, Duration d, Result<int> value) {
  co_await clock.sleep_for(d);  // the work itself: time passing on `clock`
  co_return value;
}

TEST(Async, WithTimeoutGivesTheValueOrATimeoutError) {
  TestRuntime t;
  struct Case {
    std::string name;
    Duration work;
    Duration limit;
    bool timed_out;
  };
  for (const auto& c :
       {Case{"fast", 1ms, 2s, false}, Case{"slow", 2s, 20ms, true}, Case{"instant", 0ms, 1s, false}}) {
    SCOPED_TRACE(c.name);
    auto r = t.run(with_timeout(answer_after(system_clock(), c.work, 7), c.limit));
    if (c.timed_out) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(is_timeout(r.error()));
      EXPECT_EQ(r.error().message(), "operation timed out");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 7);
    }
  }
  // A Result is passed through, not nested, so the operation's own error is kept apart from a timeout.
  Result<int> inner = t.run(with_timeout(result_after(system_clock(), 0ms, fail("refused")), 30s));
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message(), "refused");
  EXPECT_FALSE(is_timeout(inner.error()));
}

TEST(Async, SleepOrCancelSaysWhichHappened) {
  TestRuntime t;
  CancelToken idle;
  EXPECT_EQ(t.run(sleep_or_cancel(5ms, idle)), WakeReason::Elapsed);

  CancelToken before;
  before.cancel();
  EXPECT_EQ(t.run(sleep_or_cancel(1h, before)), WakeReason::Cancelled);

  // Cancelled from another thread while sleeping an hour on a clock that never moves: only the token can
  // end the sleep, so Cancelled shows it returned at the cancel (no wall-clock bound needed).
  CancelToken later;
  ManualClock still;
  std::thread canceller([&] {
    EXPECT_TRUE(eventually([&] { return still.sleepers() == 1; })) << "the sleep never began";
    later.cancel();
  });
  EXPECT_EQ(t.run(sleep_or_cancel(1h, later.child(), still)), WakeReason::Cancelled);
  canceller.join();
}

TEST(Async, AwaitingATokenEndsOnCancelAndLeavesNoRegistrationBehind) {
  TestRuntime t;
  CancelToken token;
  std::atomic<bool> woke{false};
  auto h = spawn(t.rt.executor(), [&]() -> Task<void> {
    co_await cancelled(token);
    woke = true;
  });
  // A grace time for a wrong early wake-up to show; nothing below depends on the task having started.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke);
  token.cancel();
  EXPECT_TRUE(eventually([&] { return woke.load(); }));

  // The losing side of a race against a timer is aborted and unregisters itself: cancelling afterwards
  // touches nothing that is gone.
  CancelToken other;
  auto r = t.run(with_timeout(cancelled(other), 5ms));
  EXPECT_FALSE(r);
  other.cancel();
}

TEST(Async, ManualClockWakesSleepersInDeadlineOrderOnlyWhenAdvanced) {
  TestRuntime t(1);
  ManualClock clock;
  auto start = clock.now();
  auto wall = clock.wall_now();
  std::mutex m;
  std::vector<int> order;
  auto sleeper = [&](Duration d, int id) -> Task<void> {
    co_await clock.sleep_for(d);  // on the manual clock: the subject under test
    std::lock_guard lock(m);
    order.push_back(id);
  };
  auto a = spawn(t.rt.executor(), sleeper(30s, 3));
  auto b = spawn(t.rt.executor(), sleeper(10s, 1));
  auto c = spawn(t.rt.executor(), sleeper(20s, 2));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 3; }));
  EXPECT_EQ(clock.next_deadline(), start + 10s);

  EXPECT_EQ(clock.advance(9s), 0u);
  EXPECT_EQ(clock.advance(11s), 2u);  // t = 20 s: the 10 s and 20 s sleepers
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return order.size() == 2;
  }));
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1h);
  ASSERT_TRUE(eventually([&] { return a.is_finished(); }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock.now() - start, 1h + 20s);
  EXPECT_EQ(clock.wall_now() - wall, 1h + 20s);
  // A deadline already passed does not sleep at all.
  t.run(clock.sleep_until(start));
}

TEST(Async, ManualClockDrivesTimeoutsWithoutRealWaiting) {
  TestRuntime t(1);
  ManualClock clock;
  std::atomic<bool> done{false};
  Result<int> outcome = 0;
  auto h = spawn(t.rt.executor(), [&]() -> Task<void> {
    outcome = co_await with_timeout(answer_after(clock, 1h, 5), 30min, clock);
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  clock.advance(30min);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(is_timeout(outcome.error()));
  // The aborted one-hour sleeper removed itself.
  EXPECT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
}

}  // namespace
}  // namespace tarvo::async
