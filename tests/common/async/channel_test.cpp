// Bounded and unbounded channels: order, suspend-on-full, closed detection, aborted waits.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.h"
#include "common/async/channel.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/timeout.h"

namespace tarvo::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TestRuntime;

TEST(Async, ChannelKeepsEachProducersOrderAcrossManyProducers) {
  TestRuntime t(4);
  auto [tx, rx] = make_channel<std::pair<int, int>>(4);
  constexpr int kProducers = 4, kEach = 500;
  std::vector<TaskHandle> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(spawn(t.rt.executor(), [tx = tx, p]() mutable -> Task<void> {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await tx.send({p, i}));
    }));
  }
  { auto drop = std::move(tx); }  // only the producers' copies keep the channel open now
  auto seen = t.run([&rx = rx]() -> Task<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto v = co_await rx.receive()) {
      EXPECT_EQ(v->second, next[v->first]) << "producer " << v->first;
      ++next[v->first];
    }
    co_return next;
  }());
  EXPECT_EQ(seen, std::vector<int>(kProducers, kEach));
}

TEST(Async, BoundedSendSuspendsWhileFullAndResumesWhenSpaceFrees) {
  TestRuntime t(1);
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3).error(), TryError::Full);
  std::atomic<bool> sending{false}, sent{false};
  auto h = spawn(t.rt.executor(), [&, tx = tx]() mutable -> Task<void> {
    sending = true;
    EXPECT_TRUE(co_await tx.send(3));
    sent = true;
  });
  ASSERT_TRUE(eventually([&] { return sending.load(); })) << "the sender never ran";
  // The one I/O thread runs the sender on into its send before it takes this task: the send has suspended
  // (or wrongly passed the full channel) by the time it ends.
  t.run([]() -> Task<void> { co_return; }());
  EXPECT_FALSE(sent);
  EXPECT_EQ(rx.try_receive().value(), 1);
  EXPECT_TRUE(eventually([&] { return sent.load(); }));
  EXPECT_EQ(rx.try_receive().value(), 2);
  EXPECT_EQ(rx.try_receive().value(), 3);
  EXPECT_EQ(rx.try_receive().error(), TryError::Empty);
}

TEST(Async, ChannelCloseIsSeenFromBothEnds) {
  TestRuntime t(2);
  struct Case {
    std::string name;
    bool close_by_receiver;
    bool explicit_close;
  };
  for (const auto& c : {Case{"last sender dropped", false, false}, Case{"sender closes", false, true},
                        Case{"receiver dropped", true, false}, Case{"receiver closes", true, true}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_channel<std::string>(1);
    auto rx_ptr = std::make_unique<Receiver<std::string>>(std::move(rx));
    auto tx_ptr = std::make_unique<Sender<std::string>>(std::move(tx));
    ASSERT_TRUE(tx_ptr->try_send("queued"));
    // A sender blocked on the full channel must be released by the close, not left hanging.
    auto extra = *tx_ptr;
    auto blocked = spawn(t.rt.executor(), [&extra]() -> Task<void> {
      auto s = co_await extra.send("blocked");
      (void)s;
    });
    // Usually lets the sender block first; a send that starts after the close fails at once, which the
    // test accepts just as well, so no handshake depends on it.
    std::this_thread::sleep_for(5ms);
    if (c.close_by_receiver) {
      if (c.explicit_close) {
        rx_ptr->close();
      } else {
        rx_ptr.reset();
      }
      auto s = t.run(tx_ptr->send("late"));
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), kChannelClosedText);
      EXPECT_EQ(tx_ptr->try_send("late").error(), TryError::Closed);
      EXPECT_TRUE(tx_ptr->is_closed());
      EXPECT_TRUE(eventually([&] { return blocked.is_finished(); }));
    } else {
      if (c.explicit_close) {
        tx_ptr->close();
      } else {
        // Every sender must go: the blocked one finishes first (it fails or gets its value in), then ours.
        tx_ptr.reset();
        auto v = t.run(rx_ptr->receive());
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, "queued");
        ASSERT_TRUE(eventually([&] { return blocked.is_finished(); }));
        { auto drop = std::move(extra); }
        auto last = t.run(rx_ptr->receive());
        ASSERT_TRUE(last);
        EXPECT_EQ(*last, "blocked");
        EXPECT_EQ(t.run(rx_ptr->receive()), std::nullopt);
        continue;
      }
      // Closed: what was queued still drains, then the end shows.
      auto v = t.run(rx_ptr->receive());
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, "queued");
      EXPECT_EQ(t.run(rx_ptr->receive()), std::nullopt);
      EXPECT_EQ(rx_ptr->try_receive().error(), TryError::Closed);
      EXPECT_TRUE(eventually([&] { return blocked.is_finished(); }));
    }
  }
}

// A value queued when its receiver goes can never be received: it is dropped then, not with the last sender,
// since it may hold what that sender waits on (a reply slot the consumer was to answer).
TEST(Async, AReceiverThatIsGoneDropsWhatWasQueued) {
  for (const bool by_assignment : {false, true}) {
    SCOPED_TRACE(by_assignment ? "assigned over" : "destroyed");
    auto [tx, rx] = make_unbounded_channel<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(7);
    std::weak_ptr<int> queued = value;
    ASSERT_TRUE(tx.try_send(std::move(value)));
    auto rx_ptr = std::make_unique<Receiver<std::shared_ptr<int>>>(std::move(rx));
    if (by_assignment) {
      *rx_ptr = make_unbounded_channel<std::shared_ptr<int>>().second;
    } else {
      rx_ptr.reset();
    }
    EXPECT_TRUE(queued.expired()) << "the queued value lives on with the sender";
    EXPECT_EQ(tx.try_send(std::make_shared<int>(8)).error(), TryError::Closed);
  }
  // An explicit close keeps what is queued for the receiver to drain.
  auto [tx, rx] = make_unbounded_channel<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.try_send(std::make_shared<int>(9)));
  rx.close();
  auto kept = rx.try_receive();
  ASSERT_TRUE(kept);
  EXPECT_EQ(**kept, 9);
}

TEST(Async, UnboundedChannelNeverSuspendsTheSender) {
  TestRuntime t(1);
  auto [tx, rx] = make_unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_EQ(rx.size(), 10000u);
  EXPECT_TRUE(t.run(tx.send(10000)));
  EXPECT_EQ(t.run(rx.receive()), 0);
}

TEST(Async, AbortedReceiveLosesNoValue) {
  TestRuntime t(2);
  auto [tx, rx] = make_channel<int>(8);
  // Receives that time out again and again must leave no stale waiter that swallows a wake-up.
  for (int i = 0; i < 20; ++i) {
    auto r = t.run(with_timeout(rx.receive(), 1ms));
    ASSERT_FALSE(r);
  }
  ASSERT_TRUE(tx.try_send(41));
  auto r = t.run(with_timeout(rx.receive(), 30s));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 41);

  // Aborting a whole task that waits in receive() leaves the next value for the next receive().
  auto waiting = spawn(t.rt.executor(), [&rx = rx]() -> Task<void> { (void)co_await rx.receive(); });
  // Usually lets the task reach receive(); an abort before it leaves the value for the next receive() too.
  std::this_thread::sleep_for(5ms);
  waiting.abort();
  EXPECT_EQ(t.run(waiting.join()).error().message(), kTaskAbortedText);
  ASSERT_TRUE(tx.try_send(42));
  EXPECT_EQ(t.run(rx.receive()), 42);
}

}  // namespace
}  // namespace tarvo::async
