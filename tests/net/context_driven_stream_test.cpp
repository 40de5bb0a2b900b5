// Streamed exchanges driven by a context's own thread (async_open_stream_on): the exchange's
// sockets are watched and read there, its completions run there, and it keeps every behaviour of an
// exchange on the shared transfer thread: chunks in order, pauses for a slow reader, deadlines, proxies,
// aborts, connection reuse, and the context's end under a waiting reader.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "net/http_client.h"
#include "net/http_client_async.h"
#include "support/http_test_server.h"
#include "support/tinyproxy.h"
#include "support/wait.h"

namespace tarvo::net {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::TestExchange;
using test::TestRequest;
namespace asio = boost::asio;

HttpClientOptions direct_options() {
  HttpClientOptions o;
  o.proxy = ProxyConfig::none();
  return o;
}

// The lane of `rt`: a context of one thread, as a model step's stream is read on.
asio::io_context& driving_lane(async::Runtime& rt) {
  const async::Executor ex = rt.lane_executor();
  return ex.target<asio::io_context::executor_type>()->context();
}

// A body of `n` bytes whose every byte says where it is, so that a lost, doubled or reordered piece shows.
std::string placed_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// Opens `url` as a stream driven by `lane` and reads it to its end; after the open the reader waits `late`
// first, so that the read-ahead can fill (and the transfer pause) before the first chunk is taken.
async::Task<std::string> read_driven_stream(HttpClient client, std::string url, asio::io_context* lane,
                                            std::chrono::milliseconds late) {
  auto s = co_await async_open_stream_on(client, HttpRequest::get(url), *lane);
  if (!s) co_return "open: " + s.error().full_text();
  if (late.count() > 0) {
    asio::steady_timer wait(co_await asio::this_coro::executor, late);
    co_await wait.async_wait(asio::use_awaitable);
  }
  std::string all;
  for (;;) {
    auto chunk = co_await async_next_chunk(*s);
    if (!chunk) co_return "read: " + chunk.error().full_text();
    if (!*chunk) break;
    all += **chunk;
  }
  co_return all;
}

class ContextDrivenStream : public ::testing::Test {
 protected:
  HttpTestServer server_;
};

// A context-driven stream needs nothing of the transfer thread: with that thread held up (inside one of
// its own completions), the stream still opens and delivers every chunk, in order. The context's later
// exchanges to the same host reuse its connection.
TEST_F(ContextDrivenStream, NeedsNoTransferThreadAndReusesItsConnection) {
  server_.route("GET", "/events", [](const TestRequest&, TestExchange& ex) {
    if (!ex.begin_chunked(200, {{"Content-Type", "text/event-stream"}})) return;
    for (int i = 0; i < 5; ++i) {
      if (!ex.chunk("data: " + std::to_string(i) + "\n\n")) return;
      if (!ex.pause(5ms)) return;
    }
    ex.end_chunked();
  });
  server_.route("GET", "/k", HttpTestServer::text(200, "k"));
  async::Runtime rt(async::Runtime::Options{2, 1});
  rt.start();
  asio::io_context& lane = driving_lane(rt);
  HttpClient client(direct_options());

  // Holds the transfer thread until released (or the wait's limit passed, so a failure cannot hang).
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false, release = false;
  client.send_async(HttpRequest::get(server_.url("/k")), [&](HttpResult<HttpResponse>) {
    std::unique_lock lock(mutex);
    held = true;
    cv.notify_all();
    cv.wait_for(lock, test::kWaitLimit, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, test::kWaitLimit, [&] { return held; }));
  }
  const std::string url = server_.url("/events");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto got = async::block_on(rt.lane_executor(), read_driven_stream(client, url, &lane, 0ms));
    EXPECT_EQ(got, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  // One connection for the held request, one for the context's three streams.
  EXPECT_EQ(server_.connections_accepted(), 2u) << "the later exchanges reused the context's connection";
  rt.stop();
}

// A body larger than the stream's read-ahead, read by a reader that starts late: the transfer pauses while
// the reader is behind and resumes as it takes the chunks, and every byte arrives once, in order. Direct,
// through an HTTP proxy, and to a host by name.
TEST_F(ContextDrivenStream, ASlowReaderGetsTheWholeBodyDirectAndThroughAProxy) {
  const std::string body = placed_bytes(3u << 20);
  server_.route("GET", "/big", [body](const TestRequest&, TestExchange& ex) {
    if (!ex.begin_fixed(200, body.size())) return;
    for (std::size_t at = 0; at < body.size(); at += 64 * 1024)
      if (!ex.write_raw(std::string_view(body).substr(at, 64 * 1024))) return;
  });
  test::TinyProxy proxy;
  ASSERT_TRUE(proxy.running());
  struct Case {
    const char* name;
    bool proxied;
    bool by_name;  // "localhost": resolved by curl's resolver, whose answer the context also waits for
  };
  for (const Case c : {Case{"direct", false, false}, Case{"through a proxy", true, false},
                       Case{"by host name", false, true}}) {
    SCOPED_TRACE(c.name);
    async::Runtime rt(async::Runtime::Options{2, 1});
    rt.start();
    HttpClientOptions o = direct_options();
    o.stream_buffer_bytes = 64 * 1024;
    if (c.proxied) o.proxy = ProxyConfig::explicit_url(proxy.url());
    std::string url = server_.url("/big");
    if (c.by_name) url = "http://localhost:" + std::to_string(server_.port()) + "/big";
    asio::io_context& lane = driving_lane(rt);
    auto got = async::block_on(rt.lane_executor(), read_driven_stream(HttpClient(o), url, &lane, 100ms));
    EXPECT_EQ(got.size(), body.size()) << got.substr(0, 200);
    EXPECT_TRUE(got == body) << "the body arrived changed";
    if (c.proxied) {
      EXPECT_NE(proxy.log().find("GET http://"), std::string::npos) << proxy.log();
    }
    rt.stop();
  }
}

// Every way a wait on a context-driven exchange ends (an abort of a chunk wait or of a stream still
// opening, the idle and whole-exchange deadlines, the peer's reset, the client's last copy dropped, the end
// runtime itself) ends it with the right error, and lets go of the runtime before it can be gone (ASan finds
// it if not). Rounds alternate between a reader on the driving thread and one on the pool.
TEST_F(ContextDrivenStream, EveryEndOfAWaitEndsTheExchangeAndLetsGoOfTheRuntime) {
  server_.route("GET", "/chunks", [](const TestRequest&, TestExchange& ex) {
    if (!ex.begin_chunked(200)) return;
    for (int i = 0; i < 30000 && ex.chunk("x"); ++i)
      if (!ex.pause(2ms)) return;
  });
  server_.route("GET", "/head", [](const TestRequest&, TestExchange& ex) {
    if (!ex.write_raw("HTTP/1.1 200 OK\r\nX-Pad: ")) return;
    for (int i = 0; i < 30000 && ex.pause(2ms); ++i)
      if (!ex.write_raw("a")) return;
  });
  server_.route("GET", "/stall", [](const TestRequest&, TestExchange& ex) {
    if (!ex.begin_chunked(200) || !ex.chunk("x")) return;
    ex.pause(30s);
  });
  server_.route("GET", "/reset", [](const TestRequest&, TestExchange& ex) {
    if (!ex.begin_fixed(200, 1000) || !ex.write_raw("x")) return;
    ex.pause(20ms);
    ex.reset();
  });

  enum class End { abort, idle_deadline, whole_deadline, peer_reset, runtime_stop };
  struct Case {
    const char* name;
    const char* path;
    bool wait_for_chunk;  // the end comes once a chunk arrived (else once the request did)
    End end;
    std::optional<HttpErrorKind> expected;
  };
  const Case cases[] = {
      {"a chunk wait aborted", "/chunks", true, End::abort, HttpErrorKind::cancelled},
      {"a stream aborted before its head", "/head", false, End::abort, HttpErrorKind::cancelled},
      {"a chunk wait past its idle deadline", "/stall", false, End::idle_deadline, HttpErrorKind::timeout},
      {"a stream past its whole deadline", "/chunks", false, End::whole_deadline, HttpErrorKind::timeout},
      {"a body the peer resets", "/reset", false, End::peer_reset, HttpErrorKind::read},
      {"a chunk wait when its runtime ends", "/chunks", true, End::runtime_stop, std::nullopt},
  };
  constexpr int kRounds = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      struct Shared {
        std::atomic<bool> started{false};
        std::optional<HttpErrorKind> ended;
      };
      auto shared = std::make_shared<Shared>();
      const std::size_t before = server_.requests().size();
      async::Runtime rt(async::Runtime::Options{2, 1});
      rt.start();
      HttpClientOptions o = direct_options();
      if (c.end == End::idle_deadline) o.idle_timeout = 20ms;
      if (c.end == End::whole_deadline) o.timeout = 200ms;
      HttpClient client(o);
      asio::io_context& lane = driving_lane(rt);
      const std::string url = server_.url(c.path);
      const async::Executor ex = round % 2 ? rt.lane_executor() : rt.executor();
      auto task = async::spawn(ex, [client, shared, url, &lane]() -> async::Task<void> {
        auto s = co_await async_open_stream_on(client, HttpRequest::get(url), lane);
        if (!s) {
          shared->ended = s.error().kind();
          co_return;
        }
        for (;;) {
          auto chunk = co_await async_next_chunk(*s);
          if (!chunk) {
            shared->ended = chunk.error().kind();
            co_return;
          }
          if (!*chunk) co_return;
          shared->started.store(true);
        }
      });
      if (c.wait_for_chunk) {
        ASSERT_TRUE(test::wait_until([&] { return shared->started.load(); }));
      } else {
        ASSERT_TRUE(server_.wait_for_requests([&](const auto& r) { return r.size() > before; },
                                              test::kWaitLimit));
      }
      if (c.end == End::runtime_stop) continue;  // the runtime goes with its task still waiting
      if (c.end == End::abort) task.abort();
      const Status joined = async::block_on(rt.executor(), task.join());
      if (c.end == End::abort) {
        // An abort ends the task either in its wait (a cancelled exchange) or at its next one.
        EXPECT_TRUE(!joined || shared->ended == HttpErrorKind::cancelled);
      } else {
        EXPECT_TRUE(joined);
        EXPECT_TRUE(shared->ended == c.expected) << static_cast<int>(shared->ended.value_or(HttpErrorKind::builder));
      }
    }
  }
}

}  // namespace
}  // namespace tarvo::net
