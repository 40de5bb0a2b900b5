// One transfer engine for the whole process: every HttpClient shares its thread, connections and caches,
// settings stay per client, and nothing waits for the engine on an I/O thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/cancel_token.h"
#include "net/http_client.h"
#include "net/http_client_async.h"
#include "support/checked_runtime.h"
#include "support/http_test_server.h"
#include "support/tinyproxy.h"

namespace tarvo::net {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::TestExchange;
using test::TestRequest;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

HttpClientOptions direct() {
  HttpClientOptions o;
  o.proxy = ProxyConfig::none();
  return o;
}

class SharedEngine : public ::testing::Test {
 protected:
  HttpTestServer server_;
};

TEST_F(SharedEngine, NewClientsForEachCallShareOneThreadAndOneConnection) {
  server_.route("GET", "/k", HttpTestServer::text(200, "k"));
  // The engine may already run from an earlier test of this program: it never adds more than one thread.
  ASSERT_TRUE(HttpClient(direct()).send(HttpRequest::get(server_.url("/k"))));
  const std::size_t threads = thread_count();
  for (int i = 0; i < 5; ++i) {
    HttpClient fresh(direct());  // "a new client for each call"
    auto r = fresh.send(HttpRequest::get(server_.url("/k")));
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(r->body, "k");
  }
  EXPECT_EQ(server_.connections_accepted(), 1u) << "every call after the first reused the connection";
  EXPECT_EQ(thread_count(), threads);
}

TEST_F(SharedEngine, ClientsWithDifferentProxiesNeverShareAConnection) {
  server_.route("GET", "/p", HttpTestServer::text(200, "p"));
  test::TinyProxy proxy;
  ASSERT_TRUE(proxy.running());
  HttpClientOptions via = direct();
  via.proxy = ProxyConfig::explicit_url(proxy.url());
  ASSERT_TRUE(HttpClient(direct()).send(HttpRequest::get(server_.url("/p"))));
  ASSERT_TRUE(HttpClient(via).send(HttpRequest::get(server_.url("/p"))));
  ASSERT_TRUE(HttpClient(direct()).send(HttpRequest::get(server_.url("/p"))));
  ASSERT_TRUE(HttpClient(via).send(HttpRequest::get(server_.url("/p"))));
  // One direct connection, one from the proxy (which may open one per request): never fewer than two,
  // and the proxy saw both of its client's requests.
  EXPECT_GE(server_.connections_accepted(), 2u);
  std::size_t seen = 0;
  for (auto pos = proxy.log().find("GET http://"); pos != std::string::npos;
       pos = proxy.log().find("GET http://", pos + 1))
    ++seen;
  EXPECT_EQ(seen, 2u) << proxy.log();
}

TEST_F(SharedEngine, LastClientAndStreamDroppedOnAnIoThreadNeitherJoinNorBlock) {
  server_.route("GET", "/stall", [](const TestRequest&, TestExchange& ex) {
    ex.begin_chunked(200);
    ex.chunk("x");
    ex.pause(30s);
  });
  server_.route("GET", "/k", HttpTestServer::text(200, "k"));
  async::Runtime rt(test::checked_runtime_options());
  rt.start();
  for (int round = 0; round < 3; ++round) {
    auto got = async::block_on(rt.executor(), [](std::string stall, std::string k) -> async::Task<std::string> {
      std::optional<HttpClient> client(std::in_place, direct());
      auto r = co_await async_send(*client, HttpRequest::get(k));
      if (!r) co_return r.error().full_text();
      auto s = co_await async_open_stream(*client, HttpRequest::get(stall));
      if (!s) co_return s.error().full_text();
      auto c = co_await async_next_chunk(*s);
      if (!c || !*c) co_return "no first chunk";
      client.reset();
      // The stream is the client's last owner: dropping it here, on the I/O thread, aborts the transfer
      // and returns at once.
      s = tl::unexpected(HttpError::cancelled());
      co_return r->body + **c;
    }(server_.url("/stall"), server_.url("/k")));
    EXPECT_EQ(got, "kx");
  }
  rt.stop();
}

// An exchange that completes inside its own initiation (here: refused at once for a cancelled token)
// resumes the awaiting coroutine on another I/O thread, which frees the coroutine's frame and its client
// while the initiation still runs. Nothing of that frame may be touched any more (ASan finds it if so).
TEST_F(SharedEngine, CompletionsInsideTheInitiationNeverTouchTheAwaitersFrame) {
  server_.route("GET", "/k", HttpTestServer::text(200, "k"));
  async::Runtime rt(async::Runtime::Options{4, 1});
  rt.start();
  CancelToken cancelled;
  cancelled.cancel();
  std::atomic<int> ended{0};
  constexpr int kCalls = 300;
  for (int i = 0; i < kCalls; ++i) {
    async::spawn(rt.executor(), [url = server_.url("/k"), cancelled, &ended]() -> async::Task<void> {
      HttpClient client(direct());  // the frame holds the only copy
      auto r = co_await async_send(client, HttpRequest::get(url).with_cancel(cancelled));
      EXPECT_FALSE(r);
      if (!r) { EXPECT_TRUE(r.error().is_cancelled()); }
      auto s = co_await async_open_stream(std::move(client), HttpRequest::get(url).with_cancel(cancelled));
      EXPECT_FALSE(s);
      ++ended;
    });
  }
  for (int i = 0; i < 20000 && ended < kCalls; ++i) std::this_thread::sleep_for(1ms);  // the completions run on the engine's thread and signal nothing: polled, within the bound
  EXPECT_EQ(ended.load(), kCalls);
  rt.stop();
}

}  // namespace
}  // namespace tarvo::net
