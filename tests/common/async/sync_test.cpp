// The async mutex, reader-writer lock and semaphore, and the poisoning blocking mutex.
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.h"
#include "common/async/async_mutex.h"
#include "common/async/cancelled.h"
#include "common/async/clock.h"
#include "common/async/poison_mutex.h"
#include "common/async/rw_lock.h"
#include "common/async/semaphore.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/timeout.h"

namespace tarvo::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TestRuntime;

TEST(Async, AsyncMutexServesWaitersInArrivalOrder) {
  TestRuntime t(4);
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn(t.rt.executor(), [&, i]() -> Task<void> {
      auto g = co_await m.lock();
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    }));
    // Each waiter is queued before the next one starts, so arrival order is known.
    ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  held.reset();
  for (auto& h : tasks) EXPECT_TRUE(t.run(h.join()));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(m.is_locked());
}

TEST(Async, AsyncMutexExcludesAcrossThreadsAndSurvivesAbortedWaiters) {
  TestRuntime t(4);
  AsyncMutex m;
  int counter = 0;  // guarded by m only
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(spawn(t.rt.executor(), [&]() -> Task<void> {
      for (int k = 0; k < 200; ++k) {
        auto g = co_await m.lock();
        int v = counter;
        co_await sleep_for(0ms);  // a suspension inside the critical section, so others would interleave
        counter = v + 1;
      }
    }));
  }
  // Lock attempts that give up must not strand the lock.
  for (int i = 0; i < 50; ++i) (void)t.run(with_timeout(m.lock(), 10us));
  for (auto& h : tasks) EXPECT_TRUE(t.run(h.join()));
  EXPECT_EQ(counter, 1600);
  EXPECT_TRUE(m.try_lock());
}

TEST(Async, SemaphoreIsFifoEvenForSmallerRequests) {
  TestRuntime t(2);
  Semaphore sem(2);
  auto first = sem.try_acquire(2);
  ASSERT_TRUE(first);
  std::atomic<bool> big_done{false}, small_done{false};
  CancelToken release_big;  // the big request keeps its permits until the test has looked
  auto big = spawn(t.rt.executor(), [&]() -> Task<void> {
    auto p = co_await sem.acquire(2);
    big_done = true;
    co_await cancelled(release_big);
  });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  auto small = spawn(t.rt.executor(), [&]() -> Task<void> {
    auto p = co_await sem.acquire(1);
    small_done = true;
  });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
  first->release();  // two permits free: the queued big request goes first
  first.reset();
  ASSERT_TRUE(eventually([&] { return big_done.load(); }));
  EXPECT_FALSE(small_done);
  release_big.cancel();
  EXPECT_TRUE(t.run(big.join()));
  EXPECT_TRUE(t.run(small.join()));
  EXPECT_EQ(sem.available(), 2u);
  EXPECT_FALSE(sem.try_acquire(3));
}

TEST(Async, SemaphoreAbortedHeadReleasesTheQueueBehindIt) {
  TestRuntime t(2);
  Semaphore sem(1);
  auto held = sem.try_acquire(1);
  auto greedy = spawn(t.rt.executor(), [&]() -> Task<void> { auto p = co_await sem.acquire(5); });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
  std::atomic<bool> got{false};
  auto modest = spawn(t.rt.executor(), [&]() -> Task<void> {
    auto p = co_await sem.acquire(1);
    got = true;
  });
  ASSERT_TRUE(eventually([&] { return sem.waiting() == 2; }));
  held.reset();
  // A grace time for a wrong overtaking to show; the modest request waits behind the head either way.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(got);  // FIFO: it waits behind the head
  greedy.abort();
  EXPECT_TRUE(eventually([&] { return got.load(); }));
}

TEST(Async, RwLockSharesReadersAndQueuedWriterBlocksLaterReaders) {
  TestRuntime t(2);
  RwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());
  std::atomic<int> stage{0};
  auto writer = spawn(t.rt.executor(), [&]() -> Task<void> {
    auto w = co_await lock.write();
    EXPECT_EQ(stage.load(), 0);
    stage = 1;
  });
  // With a writer queued, a new reader waits rather than starving it. (A successful try_read before the
  // writer queues is let go at once.)
  EXPECT_TRUE(eventually([&] { return !lock.try_read(); })) << "the writer never queued";
  EXPECT_FALSE(lock.try_read());
  auto reader = spawn(t.rt.executor(), [&]() -> Task<void> {
    auto r = co_await lock.read();
    EXPECT_EQ(stage.load(), 1);
    stage = 2;
  });
  // A grace time for a wrong reader to slip in before the queued writer; the order holds either way.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stage.load(), 0);
  r1.reset();
  EXPECT_EQ(stage.load(), 0);
  r2.reset();
  EXPECT_TRUE(t.run(writer.join()));
  EXPECT_TRUE(t.run(reader.join()));
  EXPECT_EQ(stage.load(), 2);
  EXPECT_TRUE(lock.try_write());
}

TEST(Async, PoisonMutexReportsAFailedHolderToLaterUsers) {
  struct Case {
    std::string name;
    bool throw_inside;
    bool explicit_poison;
    bool poisoned;
  };
  for (const auto& c : {Case{"clean holder", false, false, false}, Case{"holder throws", true, false, true},
                        Case{"holder poisons", false, true, true}}) {
    SCOPED_TRACE(c.name);
    PoisonMutex<std::vector<int>> pending;
    try {
      auto g = pending.lock();
      ASSERT_TRUE(g);
      (*g)->push_back(1);
      if (c.explicit_poison) g->poison();
      if (c.throw_inside) throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(pending.is_poisoned(), c.poisoned);
    auto again = pending.lock("pending mutex poisoned");
    if (c.poisoned) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), "pending mutex poisoned");
      auto recovered = pending.lock_recover();
      EXPECT_TRUE(recovered.was_poisoned);
      EXPECT_EQ(*recovered.guard, std::vector<int>{1});  // the state as the failed holder left it
      recovered.guard.clear_poison();
    } else {
      ASSERT_TRUE(again);
    }
  }
  // A guard taken while another exception is already in flight poisons only if its own scope fails.
  PoisonMutex<int> m;
  try {
    try {
      throw std::runtime_error("outer");
    } catch (...) {
      auto g = m.lock();
      **g = 5;
    }
  } catch (...) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

}  // namespace
}  // namespace tarvo::async
