// Notify, one-shot channels and detached tasks with abort handles.
#include <atomic>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "async_test_support.h"
#include "common/async/cancelled.h"
#include "common/async/notify.h"
#include "common/async/oneshot.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/timeout.h"

namespace tarvo::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TestRuntime;

TEST(Async, NotifyOneStoresASinglePermitWhenNobodyWaits) {
  TestRuntime t(2);
  Notify n;
  n.notify_one();
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(t.run(with_timeout(n.notified(), 30s)));
  // Only one permit was kept, however many notifications came.
  EXPECT_FALSE(t.run(with_timeout(n.notified(), 5ms)));
  // A timed-out wait consumed nothing and left no waiter to swallow the next notification.
  EXPECT_EQ(n.waiting(), 0u);
  n.notify_one();
  EXPECT_TRUE(t.run(with_timeout(n.notified(), 30s)));
}

TEST(Async, NotifyWaitersWakesAllWaitingAndStoresNothing) {
  TestRuntime t(2);
  Notify n;
  std::atomic<int> woken{0};
  std::vector<TaskHandle> hs;
  for (int i = 0; i < 3; ++i)
    hs.push_back(spawn(t.rt.executor(), [&]() -> Task<void> {
      co_await n.notified();
      ++woken;
    }));
  ASSERT_TRUE(eventually([&] { return n.waiting() == 3; }));
  n.notify_waiters();
  EXPECT_TRUE(eventually([&] { return woken == 3; }));
  EXPECT_FALSE(t.run(with_timeout(n.notified(), 5ms)));
  // notify_one with a waiter wakes exactly that waiter and stores no permit.
  auto one = spawn(t.rt.executor(), [&]() -> Task<void> { co_await n.notified(); });
  ASSERT_TRUE(eventually([&] { return n.waiting() == 1; }));
  n.notify_one();
  EXPECT_TRUE(t.run(one.join()));
  EXPECT_FALSE(t.run(with_timeout(n.notified(), 5ms)));
}

TEST(Async, OneshotDeliversOnceAndReportsADroppedEnd) {
  TestRuntime t(2);
  {
    auto [tx, rx] = make_oneshot<std::string>();
    auto h = spawn(t.rt.executor(), [&tx = tx]() -> Task<void> {
      co_await sleep_for(2ms);  // usually lets the receiver wait first; either order must deliver
      EXPECT_TRUE(tx.send("answer"));
      EXPECT_FALSE(tx.send("again"));
    });
    auto r = t.run(rx.receive());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "answer");
    EXPECT_TRUE(t.run(h.join()));
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    auto sender = std::make_unique<OneshotSender<int>>(std::move(tx));
    auto h = spawn(t.rt.executor(), [&sender]() -> Task<void> {
      co_await sleep_for(2ms);  // usually lets the receiver wait first; either order must report the drop
      sender.reset();  // dropped without an answer
    });
    auto r = t.run(rx.receive());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kOneshotDroppedText);
    EXPECT_TRUE(rx.is_closed());
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  {
    // An aborted receive can be retried and still gets the value.
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_FALSE(t.run(with_timeout(rx.receive(), 2ms)));
    EXPECT_TRUE(tx.send(5));
    EXPECT_EQ(t.run(rx.receive()).value(), 5);
  }
}

TEST(Async, SpawnedTaskEndsAreReportedByJoin) {
  TestRuntime t(2);
  struct Case {
    std::string name;
    int kind;  // 0 finishes, 1 throws, 2 sleeps until aborted
    std::string error;
  };
  for (const auto& c : {Case{"finishes", 0, ""}, Case{"throws", 1, "task failed: boom"},
                        Case{"aborted", 2, "task aborted"}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> token_seen{false}, sleeping{false};
    auto h = spawn(t.rt.executor(), [&, kind = c.kind](CancelToken token) -> Task<void> {
      if (kind == 1) throw std::runtime_error("boom");
      if (kind == 2) {
        auto reg = token.on_cancel([&] { token_seen = true; });
        sleeping = true;
        co_await sleep_for(1h);  // far beyond the test: only the abort ends it
      }
      co_return;
    });
    if (c.kind == 2) {
      ASSERT_TRUE(eventually([&] { return sleeping.load(); }));
      EXPECT_FALSE(h.is_finished());
      h.abort();
      h.abort();
    }
    auto end = t.run(h.join());
    EXPECT_TRUE(h.is_finished());
    if (c.error.empty()) {
      EXPECT_TRUE(end);
    } else {
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().message(), c.error);
    }
    EXPECT_EQ(token_seen.load(), c.kind == 2);
    EXPECT_EQ(h.token().is_cancelled(), c.kind == 2);
    h.abort();  // after the end: no effect
    auto again = t.run(h.join());
    EXPECT_EQ(again.has_value(), end.has_value());
    if (!again && !end) {
      EXPECT_EQ(again.error().message(), end.error().message());
    }
  }
}

TEST(Async, AbortRightAfterSpawnEndsTheTaskCleanly) {
  TestRuntime t(4);
  for (int i = 0; i < 200; ++i) {
    std::atomic<bool> ran_past_sleep{false};
    auto h = spawn(t.rt.executor(), [&]() -> Task<void> {
      co_await sleep_for(1h);  // far beyond the test: only the abort ends it
      ran_past_sleep = true;
    });
    h.abort();  // very likely before the task's first step
    auto end = t.run(h.join());
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), kTaskAbortedText);
    EXPECT_FALSE(ran_past_sleep);
  }
}

TEST(Async, DroppedHandleLeavesTheTaskRunningAndAbortReachesNestedWaits) {
  TestRuntime t(2);
  std::atomic<bool> done{false};
  {
    auto h = spawn(t.rt.executor(), [&]() -> Task<void> {
      co_await sleep_for(5ms);  // still running when its handle is dropped
      done = true;
    });
  }
  EXPECT_TRUE(eventually([&] { return done.load(); }));

  // Aborting reaches a wait nested inside a combinator, and the task's own token.
  CancelToken never;
  std::atomic<bool> started{false};
  auto h = spawn(t.rt.executor(), [&]() -> Task<void> {
    started = true;
    (void)co_await with_timeout(cancelled(never), 1h);
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  h.abort();
  EXPECT_EQ(t.run(h.join()).error().message(), kTaskAbortedText);
}

}  // namespace
}  // namespace tarvo::async
