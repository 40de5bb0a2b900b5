// Interval timers on the manual clock: first tick at once, then burst catch-up or skipping.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.h"
#include "common/async/interval.h"
#include "common/async/manual_clock.h"
#include "common/async/spawn.h"
#include "common/async/task.h"

namespace tarvo::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TestRuntime;

// Records the scheduled times (seconds from start) of the ticks it sees.
struct Ticker {
  Ticker(TestRuntime& t, ManualClock& clock, MissedTicks mode)
      : rt(t), interval(10s, mode, clock), start(clock.now()) {
    handle = spawn(t.rt.executor(), [this, &clock]() -> Task<void> {
      for (;;) {
        auto at = co_await interval.tick();
        std::lock_guard lock(m);
        ticks.push_back(std::chrono::duration_cast<std::chrono::seconds>(at - start).count());
        (void)clock;
      }
    });
  }
  // The loop must have ended before the clock and the interval it uses go away.
  ~Ticker() {
    handle.abort();
    (void)rt.run(handle.join());
  }
  std::vector<long> seen() {
    std::lock_guard lock(m);
    return ticks;
  }
  // Waits until `n` ticks were seen and the loop sleeps again.
  bool settle(std::size_t n, ManualClock& clock) {
    return eventually([&] { return seen().size() == n && clock.sleepers() == 1; });
  }
  TestRuntime& rt;
  Interval interval;
  Clock::MonoTime start;
  std::mutex m;
  std::vector<long> ticks;
  TaskHandle handle;
};

TEST(Async, IntervalFirstTickIsImmediateThenBurstOrSkipMissedTicks) {
  TestRuntime t(1);
  struct Case {
    std::string name;
    MissedTicks mode;
    std::vector<long> after_stall;  // ticks seen after a 35 s stall from t = 0
    long next;                      // the next tick's scheduled time
  };
  for (const auto& c : {Case{"burst", MissedTicks::Burst, {0, 10, 20, 30}, 40},
                        Case{"skip", MissedTicks::Skip, {0, 10}, 40}}) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Ticker ticker(t, clock, c.mode);
    ASSERT_TRUE(ticker.settle(1, clock));  // first tick without advancing time
    EXPECT_EQ(ticker.seen(), std::vector<long>{0});
    clock.advance(35s);
    ASSERT_TRUE(ticker.settle(c.after_stall.size(), clock));
    EXPECT_EQ(ticker.seen(), c.after_stall);
    EXPECT_EQ(clock.next_deadline(), ticker.start + std::chrono::seconds(c.next));
    clock.advance(5s);
    ASSERT_TRUE(ticker.settle(c.after_stall.size() + 1, clock));
    EXPECT_EQ(ticker.seen().back(), c.next);
  }
}

TEST(Async, IntervalResetRestartsTheSchedule) {
  TestRuntime t(1);
  ManualClock clock;
  Interval iv(10s, MissedTicks::Skip, clock);
  auto start = clock.now();
  EXPECT_EQ(t.run(iv.tick()), start);
  clock.advance(3s);
  iv.reset();
  EXPECT_EQ(iv.period(), 10s);
  iv.reset_immediately();
  EXPECT_EQ(t.run(iv.tick()), start + 3s);
}

}  // namespace
}  // namespace tarvo::async
