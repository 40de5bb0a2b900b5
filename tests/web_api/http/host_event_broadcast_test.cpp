/*
 * Exercises a one-to-many event channel: a sender hands events to the receivers subscribed at that
 * moment, each receiver reads at its own pace, and a bounded buffer makes a slow one lose the
 * oldest events. Events carry a running number so that a test can tell which ones arrived and in
 * what order. The last two tests cover users of the channel, the sign-in expiry notice and the
 * runtime emitter, which treat a send without subscribers differently.
 */
#include "web_api/http/host_event_broadcast.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "support/log_capture.h"
#include "web_api/http/host_event_emitter.h"

namespace tarvo::web_api {
namespace {

HostEvent numbered(int i) { return HostEvent{"test:n", nlohmann::json{{"i", i}}}; }

int number_of(const HostEventRecv& got) { return got.event->payload.at("i").get<int>(); }

TEST(HostEventBroadcast, SendWithoutReceiverFailsAndIsNeverSeenLater) {
  auto [tx, first] = make_host_event_broadcast();
  // The channel is made with one receiver already attached, so the tests that need an audience of
  // zero must first destroy it.
  EXPECT_EQ(tx.receiver_count(), 1u);
  { auto gone = std::move(first); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto sent = tx.send(numbered(1));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "channel closed");
  // A failed send gives the event back inside the error, so the caller still has its payload.
  EXPECT_EQ(sent.error().event.payload, numbered(1).payload);

  auto rx = tx.subscribe();
  // A subscription starts at the next event sent. Event 1 failed before this receiver existed, so
  // it is not waiting here, and the first number read is 2.
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(tx.send(numbered(2)).value(), 1u);
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(number_of(*got), 2);
}

TEST(HostEventBroadcast, LaggingReceiverReportsTheLossAndResumesAtTheOldestHeldEvent) {
  struct Case {
    int sent;
    std::uint64_t lag;
  };
  // The lag is what was sent minus the 256 held: 300 - 256 = 44, so reading resumes at number 45.
  // Exactly 256 events still fit without loss, and the 257th pushes out one.
  for (auto c : {Case{300, 44}, Case{256, 0}, Case{257, 1}, Case{1000, 744}}) {
    SCOPED_TRACE(c.sent);
    auto [tx, rx] = make_host_event_broadcast(256);
    auto reader = tx.subscribe();
    // Neither receiver reads during this loop, yet the sends must succeed: a full buffer
    // overwrites old events and does not hold up the sender.
    for (int i = 1; i <= c.sent; ++i) ASSERT_TRUE(tx.send(numbered(i)));
    int first_number = 1;
    if (c.lag > 0) {
      auto lagged = reader.try_recv();
      ASSERT_TRUE(lagged);
      ASSERT_EQ(lagged->kind, HostEventRecv::Kind::lagged);
      EXPECT_EQ(lagged->lagged, c.lag);
      first_number = static_cast<int>(c.lag) + 1;
    }
    // Then every held event in send order, the (lag+1)th first.
    for (int expect = first_number; expect <= c.sent; ++expect) {
      auto got = reader.try_recv();
      ASSERT_TRUE(got);
      ASSERT_EQ(got->kind, HostEventRecv::Kind::event);
      ASSERT_EQ(number_of(*got), expect);
    }
    EXPECT_FALSE(reader.try_recv());
  }
}

TEST(HostEventBroadcast, EveryReceiverSeesTheSameOrderFromConcurrentSenders) {
  async::Runtime runtime(async::Runtime::Options{2, 1});
  runtime.start();
  // The four senders produce 4 * 200 = 800 events, well below 4096, so no receiver can lag and the
  // reads below may insist on plain events.
  auto [tx, first] = make_host_event_broadcast(4096);
  std::vector<HostEventReceiver> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(tx.subscribe());
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&tx = tx, t] {
      // The number encodes its sender: 2007 is event 7 of sender 2. Division and remainder by 1000
      // take it apart again below.
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(tx.send(numbered(t * 1000 + i)));
    });
  for (auto& s : senders) s.join();
  std::vector<std::vector<int>> seen(receivers.size());
  for (std::size_t r = 0; r < receivers.size(); ++r) {
    while (seen[r].size() < 800) {
      auto got = async::block_on(runtime.executor(), receivers[r].recv());
      ASSERT_EQ(got.kind, HostEventRecv::Kind::event);
      seen[r].push_back(number_of(got));
    }
  }
  // How the threads interleave differs from run to run, so the order itself is not fixed; what
  // must hold is that the receivers agree on it.
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], seen[2]);
  // Each sender's own events keep their order.
  std::vector<int> last(4, -1);
  for (int n : seen[0]) {
    EXPECT_GT(n % 1000, last[n / 1000]);
    last[n / 1000] = n % 1000;
  }
}

TEST(HostEventBroadcast, WaitingReceiverWakesOnSendAndSeesTheCloseWhenSendersAreGone) {
  async::Runtime runtime(async::Runtime::Options{1, 1});
  runtime.start();
  auto [tx, rx] = make_host_event_broadcast();
  // A second handle to the same channel. The channel closes once both this copy and tx are gone,
  // which the test brings about in two steps.
  auto sender = std::make_unique<HostEventSender>(tx);
  auto got = std::make_shared<std::vector<HostEventRecv::Kind>>();
  // The task refers to the local rx, so it has to be joined before the test returns. The vector is
  // shared and owned jointly with the task.
  auto reader = async::spawn(runtime.executor(), [&rx = rx, got]() -> async::Task<void> {
    for (;;) {
      auto r = co_await rx.recv();
      got->push_back(r.kind);
      if (r.kind == HostEventRecv::Kind::closed) co_return;
    }
  });
  ASSERT_TRUE(sender->send(numbered(1)));
  { auto gone = std::move(tx); }
  sender.reset();
  // The event sent before the senders went away must still be delivered ahead of the close,
  // whether or not the reader was already waiting at the time.
  EXPECT_TRUE(async::block_on(runtime.executor(), reader.join()));
  EXPECT_EQ(*got, (std::vector<HostEventRecv::Kind>{HostEventRecv::Kind::event, HostEventRecv::Kind::closed}));
}

TEST(HostEventBroadcast, AuthExpiredNoticeLogsItsSubscribersOrTheFailure) {
  async::Runtime runtime(async::Runtime::Options{1, 1});
  runtime.start();
  testing::ProcessLog log("app_lib::web_api");
  auto [tx, first] = make_host_event_broadcast();
  { auto gone = std::move(first); }
  auto notice = broadcast_auth_expired(tx);
  async::block_on(runtime.executor(), notice("登录已过期，请重新登录"));
  const std::string failed = "[web-api] auth:expired broadcast send FAILED (0 subscribers or channel closed): ";
  EXPECT_EQ(failed.size(), 80u);
  EXPECT_EQ(log.messages_with("auth:expired"), std::vector<std::string>{failed + "channel closed"});

  log.clear();
  // Three fresh subscribers on the same channel; the notice made earlier must now count them and
  // log 3 in place of the failure.
  auto a = tx.subscribe(), b = tx.subscribe(), c = tx.subscribe();
  async::block_on(runtime.executor(), notice("登录已过期，请重新登录"));
  EXPECT_EQ(log.messages_with("auth:expired"),
            std::vector<std::string>{"[web-api] auth:expired broadcast sent to 3 subscriber(s): 登录已过期，请重新登录"});
  auto got = a.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->event->name, "auth:expired");
  EXPECT_EQ(got->event->payload, nlohmann::json({{"message", "登录已过期，请重新登录"}}));
}

TEST(HostEventBroadcast, RuntimeEmitterSendsOnTheBroadcastAndNeverFails) {
  auto [tx, first] = make_host_event_broadcast();
  { auto gone = std::move(first); }
  auto emitter = make_host_event_emitter(tx);
  // Unlike a direct send, which reports an error when nobody is subscribed, the emitter answers
  // with success.
  EXPECT_TRUE(emitter->emit("turn:stage", {{"stage", "thinking"}}));  // nobody listens: dropped, still fine
  auto rx = tx.subscribe();
  EXPECT_TRUE(emitter->emit("turn:stage", {{"stage", "done"}}));
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->event->name, "turn:stage");
  EXPECT_EQ(got->event->payload, nlohmann::json({{"stage", "done"}}));
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace tarvo::web_api
