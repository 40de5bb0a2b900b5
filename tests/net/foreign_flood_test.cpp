// Another account's flood of reconnecting stalled peers: each of its connects is refused with a 403 (or
// dropped while many refusals are under way), none reaches the handler, and the user's own connections made
// through the flood are all served.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "net/http_server.h"
#include "support/other_account_flood.h"
#include "support/raw_socket.h"
#include "support/wait.h"

namespace tarvo::net {
namespace {

using namespace std::chrono_literals;
using async::Task;

constexpr auto kDeadline = std::chrono::milliseconds(30'000);

TEST(ForeignFloodCheap, TheUsersConnectionsAreServedThroughAnotherAccountsReconnectFlood) {
  ASSERT_EQ(::geteuid(), 0u) << "connecting from another account needs root (as CI runs)";
  async::Runtime runtime{async::Runtime::Options{2, 1}};
  runtime.start();
  auto listener = TcpListener::bind(runtime.executor(), "127.0.0.1", 0, kDeepestListenQueue);
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->port();

  auto served = std::make_shared<std::atomic<int>>(0);
  HttpHandler handler = [served](ServerRequest) -> Task<ServerResponse> {
    served->fetch_add(1);
    ServerResponse r;
    r.body = "ok";
    co_return r;
  };
  auto stop = std::make_shared<async::Notify>();
  HttpServerOptions options;
  options.own_account_peers_only = true;
  auto task = async::spawn(runtime.executor(), [l = std::move(*listener), handler, options, stop]() mutable -> Task<void> {
    auto signal = [stop]() -> Task<void> { co_await stop->notified(); };
    (void)co_await serve_http(std::move(l), handler, signal, options);
  });

  constexpr std::size_t kPeers = 400;
  test::OtherAccountFlood flood(port, kPeers);
  // The flood at full strength: every peer connected, and refused over and over.
  ASSERT_TRUE(test::wait_until([&] { return flood.failed_step() != 0 || (flood.all_open() && flood.refusals() >= 3 * kPeers); },
                               kDeadline))
      << "step " << flood.failed_step() << ", " << flood.connects() << " connects, " << flood.refusals()
      << " refusals";
  ASSERT_EQ(flood.failed_step(), 0);

  constexpr int kOwn = 40;
  int answered = 0;
  for (int i = 0; i < kOwn; ++i) {
    test::RawSocket own(port);
    ASSERT_TRUE(own.send("GET /own HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    const std::string answer = own.read_until_closed(kDeadline);
    answered += answer.starts_with("HTTP/1.1 200") ? 1 : 0;
  }
  const std::uint64_t refused_after = flood.refusals();
  EXPECT_EQ(answered, kOwn);
  EXPECT_EQ(served->load(), kOwn) << "a foreign peer reached the handler";
  EXPECT_EQ(flood.other_answers(), 0u) << "a foreign peer got an answer other than a refusal";
  // Still flooding while the user's connections went through.
  EXPECT_GT(refused_after, 3 * kPeers);
  stop->notify_one();
  (void)async::block_on(runtime.executor(), task.join());
}

// The refusal is the cheap road: a flood of far more peers than the server's places, all refused, leaves
// every place to the user, whose stalled connections keep theirs.
TEST(ForeignFloodCheap, AForeignPeerNeverTakesAPlace) {
  ASSERT_EQ(::geteuid(), 0u) << "connecting from another account needs root (as CI runs)";
  async::Runtime runtime{async::Runtime::Options{2, 1}};
  runtime.start();
  auto listener = TcpListener::bind(runtime.executor(), "127.0.0.1", 0, kDeepestListenQueue);
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->port();
  HttpHandler handler = [](ServerRequest request) -> Task<ServerResponse> {
    ServerResponse r;
    r.body = request.path;
    co_return r;
  };
  auto stop = std::make_shared<async::Notify>();
  HttpServerOptions options;
  options.own_account_peers_only = true;
  options.max_connections = 8;
  auto task = async::spawn(runtime.executor(), [l = std::move(*listener), handler, options, stop]() mutable -> Task<void> {
    auto signal = [stop]() -> Task<void> { co_await stop->notified(); };
    (void)co_await serve_http(std::move(l), handler, signal, options);
  });

  // The user's places first: seven connections that each wait in the middle of a head.
  std::vector<test::RawSocket> stalled;
  for (int i = 0; i < 7; ++i) {
    stalled.emplace_back(port);
    ASSERT_TRUE(stalled.back().send("GET /stalled HTTP/1.1\r\nHo"));
  }
  test::OtherAccountFlood flood(port, 200);
  ASSERT_TRUE(test::wait_until([&] { return flood.failed_step() != 0 || flood.refusals() >= 1000; }, kDeadline))
      << flood.refusals() << " refusals";
  ASSERT_EQ(flood.failed_step(), 0);
  // The eighth place is free however many foreign peers came: a whole request is served, none of the
  // user's stalled ones was evicted for a foreign peer.
  test::RawSocket own(port);
  ASSERT_TRUE(own.send("GET /own HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(own.read_until_closed(kDeadline).starts_with("HTTP/1.1 200"));
  for (auto& s : stalled) {
    ASSERT_TRUE(s.send("st: h\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(s.read_until_closed(kDeadline).starts_with("HTTP/1.1 200")) << "a stalled connection lost its place";
  }
  EXPECT_EQ(flood.other_answers(), 0u);
  stop->notify_one();
  (void)async::block_on(runtime.executor(), task.join());
}

}  // namespace
}  // namespace tarvo::net
