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
#include "support/wait.h"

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

// Every way a coroutine's wait on the engine ends (an abort of a chunk wait, of a request, of a stream still
// opening, a deadline, the end of the runtime itself) lets go of the runtime's executor before the runtime
// can be gone: a runtime destroyed at once afterwards is never touched again by the engine's thread (ASan
// finds it if so). Each round is a race against that thread, so many rounds of each, against peers that
// trickle their bytes for as long as the client listens.
TEST_F(SharedEngine, EveryEndOfAWaitLetsGoOfTheRuntimeBeforeItGoes) {
  // One byte at a time, every few milliseconds, until the client is gone (or the server stops).
  auto trickle = [](TestExchange& ex) {
    for (int i = 0; i < 30000 && ex.pause(2ms); ++i)
      if (!ex.write_raw("a")) return;
  };
  server_.route("GET", "/chunks", [](const TestRequest&, TestExchange& ex) {
    if (!ex.begin_chunked(200)) return;
    for (int i = 0; i < 30000 && ex.chunk("x"); ++i)
      if (!ex.pause(2ms)) return;
  });
  server_.route("GET", "/head", [trickle](const TestRequest&, TestExchange& ex) {
    if (ex.write_raw("HTTP/1.1 200 OK\r\nX-Pad: ")) trickle(ex);
  });
  server_.route("GET", "/body", [trickle](const TestRequest&, TestExchange& ex) {
    if (ex.begin_fixed(200, 64u << 20)) trickle(ex);
  });
  server_.route("GET", "/stall", [](const TestRequest&, TestExchange& ex) {
    if (!ex.begin_chunked(200) || !ex.chunk("x")) return;
    if (ex.pause(300ms)) ex.chunk("y");
  });

  enum class Wait { send, open, chunks };
  enum class End { abort, deadline, runtime_stop };
  struct Case {
    const char* name;
    const char* path;
    Wait wait;
    End end;
  };
  const Case cases[] = {
      {"a chunk wait aborted", "/chunks", Wait::chunks, End::abort},
      {"a request aborted", "/body", Wait::send, End::abort},
      {"a stream aborted before its head", "/head", Wait::open, End::abort},
      {"a chunk wait past its idle deadline", "/stall", Wait::chunks, End::deadline},
      {"a chunk wait when its runtime ends", "/chunks", Wait::chunks, End::runtime_stop},
  };
  constexpr int kRounds = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      auto started = std::make_shared<std::atomic<bool>>(false);
      auto ended = std::make_shared<std::optional<HttpErrorKind>>();
      const std::size_t before = server_.requests().size();
      async::Runtime rt(async::Runtime::Options{2, 1});
      rt.start();
      HttpClientOptions o = direct();
      if (c.end == End::deadline) o.idle_timeout = 20ms;
      HttpClient client(o);
      const std::string url = server_.url(c.path);
      const Wait wait = c.wait;
      // Half of the rounds on a connection's own context, as a step's stream read runs.
      const async::Executor ex = round % 2 ? rt.connection_executor() : rt.executor();
      auto task = async::spawn(ex, [client, url, wait, started, ended]() -> async::Task<void> {
        if (wait == Wait::send) {
          auto r = co_await async_send(client, HttpRequest::get(url));
          if (!r) *ended = r.error().kind();
          co_return;
        }
        auto s = co_await async_open_stream(client, HttpRequest::get(url));
        if (!s) {
          *ended = s.error().kind();
          co_return;
        }
        for (;;) {
          auto chunk = co_await async_next_chunk(*s);
          if (!chunk) {
            *ended = chunk.error().kind();
            co_return;
          }
          if (!*chunk) co_return;
          started->store(true);
        }
      });
      if (c.wait == Wait::chunks) {
        ASSERT_TRUE(test::wait_until([&] { return started->load(); }));
      } else {
        ASSERT_TRUE(server_.wait_for_requests([&](const auto& r) { return r.size() > before; },
                                              test::kWaitLimit));
      }
      if (c.end == End::runtime_stop) continue;  // the runtime goes with its task still waiting
      if (c.end == End::abort) task.abort();
      const Status joined = async::block_on(rt.executor(), task.join());
      // An abort ends the task either in its wait (a cancelled exchange) or at its next one.
      if (c.end == End::abort) {
        EXPECT_TRUE(!joined || *ended == HttpErrorKind::cancelled) << static_cast<int>(ended->value_or(HttpErrorKind::builder));
      } else {
        EXPECT_TRUE(joined);
        EXPECT_TRUE(*ended == HttpErrorKind::timeout) << static_cast<int>(ended->value_or(HttpErrorKind::builder));
      }
    }
  }
}

}  // namespace
}  // namespace tarvo::net
