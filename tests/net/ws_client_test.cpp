/*
 * Runs WsClient against real servers and proxies on the loopback interface and checks messages,
 * control frames, closing, limits, cancellation, proxies and TLS. Each body is a coroutine that
 * run_io drives on the test's own thread, while the servers used here run beside it, so what a
 * server saw is read through its accessors, often after a wait. Expected failures are compared by
 * WsErrorKind first and then by text, and several tests search that text for secrets that must not
 * appear in it.
 */
#include "net/ws_client.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/async/stall_watchdog.h"
#include "common/async/task.h"
#include "support/checked_runtime.h"
#include "support/socks5_test_server.h"
#include "support/test_home.h"
#include "support/test_tls.h"
#include "support/tinyproxy.h"
#include "support/wait.h"
#include "support/ws_test_server.h"

namespace tarvo::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::Socks5TestServer;
using test::TinyProxy;
using test::WsTestServer;
using testing::TempDir;

// Evaluates `expr` once; on failure records it and leaves the coroutine.
#define CO_REQUIRE_OK(expr)                                                         \
  {                                                                                 \
    auto&& require_result_ = (expr);                                                \
    if (!require_result_) {                                                         \
      ADD_FAILURE() << #expr << " failed: " << require_result_.error().full_text(); \
      co_return;                                                                    \
    }                                                                               \
  }

// Runs a test body on an io_context with one thread under the stall detector (a handler holding the
// thread past the bound fails the test), and checks that nothing is left running once the body has
// dropped its connections (a leaked reader or socket would keep the context busy).
template <class F>
void run_io(F body) {
  // Declared before the watchdog, whose poster keeps a reference to it, so the context is
  // destroyed last.
  asio::io_context io;
  std::exception_ptr error;
  bool done = false;
  auto watchdog = std::make_unique<async::detail::StallWatchdog>(
      // Several bodies build and compare messages of some MiB inside their coroutines (seconds of CPU
      // under the sanitizers): a longer bound here, still far below a blocking wait.
      async::StallDetectorOptions{5 * test::kTestStallBound,
                                  [](const async::StallReport& r) { ADD_FAILURE() << r.text(); }},
      [&io](std::function<void()> probe) { asio::post(io, std::move(probe)); });
  // The closure stays in run_io's parameter while its coroutine runs. A lambda coroutine reaches
  // its captures through the closure object, so spawning from a temporary would leave them
  // dangling. An exception from the body is kept here and rethrown after the loop has ended.
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    error = e;
    done = true;
    watchdog->quiesce();  // its probes would keep the context from running out of work
  });
  // The calling thread is the one that runs the handlers, so it is registered just around the
  // loop.
  watchdog->register_io_thread();
  // Returns early once no work is left, otherwise after 60 s. The checks below tell the outcomes
  // apart: the body not done means it hung, while the body done and the context not stopped means
  // something it started is still pending.
  io.run_for(60s);
  watchdog->unregister_io_thread();
  watchdog.reset();
  ASSERT_TRUE(done) << "test body did not finish";
  if (error) std::rethrow_exception(error);
  EXPECT_TRUE(io.stopped()) << "work was still running after the test body ended";
}

// A real timer, for the races below that are about a timer.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  // Suspends the coroutine and leaves the thread free, so the client's own handlers keep running
  // during the wait and the stall detector sees no blocked thread.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Proxy use is switched off explicitly, so proxy settings of the machine running the tests cannot
// divert a connection.
WsConnectOptions direct() {
  WsConnectOptions o;
  o.proxy = ProxyConfig::none();
  return o;
}

WsConnectOptions via(std::string proxy_url) {
  WsConnectOptions o;
  o.proxy = ProxyConfig::explicit_url(std::move(proxy_url));
  return o;
}

// Sends one message and expects it back unchanged.
asio::awaitable<void> expect_echo(WsClient& ws, WsMessageKind kind, const std::string& payload) {
  // The send is awaited before the read starts. A failure in here leaves just this helper
  // coroutine, and the caller goes on with its next step.
  auto sent = kind == WsMessageKind::text ? co_await ws.send_text(payload) : co_await ws.send_binary(payload);
  CO_REQUIRE_OK(sent);
  auto got = co_await ws.read();
  CO_REQUIRE_OK(got);
  EXPECT_EQ(got->kind, kind);
  EXPECT_EQ(got->data.size(), payload.size());
  // A plain comparison keeps megabytes of payload out of the failure output; the size check above
  // gives the first hint.
  EXPECT_TRUE(got->data == payload);
}


// A TCP listener that accepts and then says nothing: a server that never answers the handshake.
class SilentServer {
 public:
  // Port 0 lets the system pick a free port, which url() reads back. The accept is queued before
  // the thread starts, because run() returns at once when it has nothing to do. There is a single
  // accept: later clients are still connected by the kernel's listen queue and get no answer
  // either.
  SilentServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    acceptor_.async_accept(
        [this](boost::system::error_code, asio::ip::tcp::socket s) { held_ = std::move(s); });
    thread_ = std::thread([this] { io_.run(); });
  }
  // Without the stop, an accept that no client ever completed would keep run() going and the join
  // would wait forever.
  ~SilentServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}/", acceptor_.local_endpoint().port()); }

 private:
  // First member, so it is destroyed last, after the acceptor and the socket that depend on it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  // Keeps the accepted socket open. Dropping it would close the connection, and the client would
  // see an end instead of silence.
  std::optional<asio::ip::tcp::socket> held_;
  std::thread thread_;
};

// Bytes start 3, 10, 17 and wrap at 256: index 36 gives 255 and index 37 gives 6. As 7 and 256
// share no factor, each byte value occurs once per 256 positions, zero and values that are invalid
// in UTF-8 among them, so the result suits binary messages.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 256);
  return s;
}

TEST(WsClient, EchoesTextAndBinaryMessages) {
  struct Case {
    const char* name;
    WsMessageKind kind;
    std::string payload;
    std::size_t fragment_size;
  };
  // The fragment sizes aim at the edges of splitting: 3 MiB at 64 KiB makes 48 pieces, 9 MiB at 4
  // MiB makes two full pieces and a 1 MiB remainder, and 1000 bytes at 1000 must end without a
  // stray extra piece. The string with zero bytes is given its length, since it would otherwise
  // stop at the first one.
  const std::vector<Case> cases = {
      {"text", WsMessageKind::text, "hello", 4 << 20},
      {"utf8 text", WsMessageKind::text, "你好, мир", 4 << 20},
      {"empty text", WsMessageKind::text, "", 4 << 20},
      {"binary with zero bytes", WsMessageKind::binary, std::string("\0\1\2\xff\0", 5), 4 << 20},
      {"binary sent in many fragments", WsMessageKind::binary, pattern(3 << 20), 64 << 10},
      {"binary over one default fragment", WsMessageKind::binary, pattern(9 << 20), 4 << 20},
      {"text exactly one fragment", WsMessageKind::text, std::string(1000, 'x'), 1000},
  };
  // One server serves all the cases, each over a new connection.
  WsTestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_io([&]() -> asio::awaitable<void> {
      auto options = direct();
      options.fragment_size = c.fragment_size;
      auto ws = co_await WsClient::connect(server.url("/echo"), options);
      CO_REQUIRE_OK(ws);
      EXPECT_EQ(ws->handshake().status, 101);
      co_await expect_echo(*ws, c.kind, c.payload);
      co_await expect_echo(*ws, c.kind, c.payload);  // the connection stays usable after a big message
    });
  }
}

// A WebSocket server that reads each message piece by piece and keeps what has come of the one on its way, so
// a test can see how much of a message the peer holds at a given moment.
class PieceReadingServer {
 public:
  // The accepting coroutine is queued before the thread starts, so run() has work from the
  // beginning. It accepts one connection, so a test needs a new server for each client.
  PieceReadingServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Closing is posted so that the acceptor and stream are touched on the thread that uses them. It
  // makes a pending accept or read fail, serve() returns, run() runs out of work and the join
  // completes. If serve() had already ended, the thread is finished too and the posted handler is
  // just discarded with the context.
  ~PieceReadingServer() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      if (ws_) beast::get_lowest_layer(*ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    });
    thread_.join();
  }
  std::string url() const { return fmt::format("ws://127.0.0.1:{}/", acceptor_.local_endpoint().port()); }
  // The bytes of the message on its way, and the whole messages so far.
  std::string partial() const {
    // Returns a copy under the lock, because the server thread replaces the string whenever more
    // bytes arrive.
    std::lock_guard lock(mutex_);
    return partial_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  asio::awaitable<void> serve() {
    // With as_tuple an error comes back as a value, so a client that leaves ends the coroutine
    // quietly instead of throwing into a detached one.
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ws_.emplace(std::move(socket));
    auto [aec] = co_await ws_->async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      // Completes with whatever part of a message has come, where a whole-message read would hide
      // the very state the test wants to see. The 0 leaves the read size to Beast. Bytes are
      // appended, so the buffer holds the current message from its start.
      auto [rec, n] = co_await ws_->async_read_some(buffer, 0, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      // Released at the end of each pass, before the next suspension. A lock held across the read
      // would block the test thread in partial() while the server waits for more bytes.
      std::lock_guard lock(mutex_);
      partial_ = beast::buffers_to_string(buffer.data());
      if (ws_->is_message_done()) {
        // Moves the text over and empties partial_ under one lock, so an observer never finds the
        // same message both in progress and complete. Clearing the buffer makes the next message
        // start from zero.
        messages_.push_back(std::exchange(partial_, {}));
        buffer.clear();
      }
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::optional<beast::websocket::stream<beast::tcp_stream>> ws_;
  mutable std::mutex mutex_;
  std::string partial_;
  std::vector<std::string> messages_;
  std::thread thread_;
};

// A message sent with a last-byte gate: while the gate runs the peer holds every byte of it but the last (and
// so no message yet); after it the whole message arrives, once, however it was cut into frames, and also when
// the gate throws.
TEST(WsClient, TheLastByteWaitsForTheGate) {
  struct Case {
    const char* name;
    std::string payload;
    std::size_t fragment_size;
    bool gate_throws;
  };
  // The one-byte message leaves nothing to send ahead, so its gate runs with the peer holding 0
  // bytes. The long one is 204800 bytes at 65536 per fragment: three full fragments and 8192 more,
  // with the gate due at 204799, inside the last piece.
  const std::vector<Case> cases = {
      {"a short command", R"({"type":"send","message":{"text":"上一条消息"}})", 4 << 20, false},
      {"one byte", "x", 4 << 20, false},
      {"longer than a fragment", pattern(200 << 10), 64 << 10, false},
      {"a gate that throws", "{\"ref\":7}", 4 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceReadingServer server;
    run_io([&]() -> asio::awaitable<void> {
      auto options = direct();
      options.fragment_size = c.fragment_size;
      auto ws = co_await WsClient::connect(server.url(), options);
      CO_REQUIRE_OK(ws);
      int gates = 0;
      std::size_t held_by_peer = 0;
      WsLastByteGate gate = [&]() -> async::Task<void> {
        ++gates;
        // Waits up to 500 times 10 ms for the bytes to cross. Writing the bound as size() + 1 <
        // payload size avoids subtracting from an unsigned length. If the bytes do not come, the
        // loop gives up and the held_by_peer check below fails with the count reached.
        for (int i = 0; i < 500 && server.partial().size() + 1 < c.payload.size(); ++i) co_await sleep_for(10ms);
        held_by_peer = server.partial().size();
        EXPECT_TRUE(server.messages().empty()) << "the peer had the message before its last byte";
        // Thrown after the measurements are taken. The send must still report success and deliver
        // the last byte, because a message left open would block everything sent after it on the
        // connection.
        if (c.gate_throws) throw std::runtime_error("the record could not be written");
      };
      auto sent = co_await ws->send_binary(c.payload, gate);
      CO_REQUIRE_OK(sent);
      EXPECT_EQ(gates, 1);
      EXPECT_EQ(held_by_peer, c.payload.size() - 1);
      // A finished send means the bytes were handed over, not that the server thread has parsed
      // them, so the arrival is polled for.
      for (int i = 0; i < 500 && server.messages().empty(); ++i) co_await sleep_for(10ms);
      const auto messages = server.messages();
      EXPECT_EQ(messages.size(), 1u);
      EXPECT_TRUE(messages.size() == 1 && messages.front() == c.payload) << "the message arrived changed";
    });
  }
}

TEST(WsClient, PingAndPongCarryTheirPayloads) {
  WsTestServer server;
  run_io([&]() -> asio::awaitable<void> {
    auto options = direct();
    // Makes read() return pings and pongs as messages of their own; the steps below rely on their
    // order among the data.
    options.report_control_frames = true;
    auto ws = co_await WsClient::connect(server.url(), options);
    CO_REQUIRE_OK(ws);
    // Our ping: the server's automatic pong comes back with the same bytes.
    CO_REQUIRE_OK(co_await ws->ping("hb-1"));
    auto pong = co_await ws->read();
    CO_REQUIRE_OK(pong);
    EXPECT_EQ(pong->kind, WsMessageKind::pong);
    EXPECT_EQ(pong->data, "hb-1");
    // The server's ping: reported, and answered with the same payload by the client itself.
    CO_REQUIRE_OK(co_await ws->send_text("ping:srv-7"));
    auto ping = co_await ws->read();
    CO_REQUIRE_OK(ping);
    EXPECT_EQ(ping->kind, WsMessageKind::ping);
    EXPECT_EQ(ping->data, "srv-7");
    // An unsolicited pong, then data: order is kept.
    CO_REQUIRE_OK(co_await ws->send_text("pong:late"));
    // Sent straight after the pong request without a read in between, so both answers may be
    // waiting when the first read starts and must still come out in the order the server wrote
    // them.
    CO_REQUIRE_OK(co_await ws->send_text("after"));
    auto unsolicited = co_await ws->read();
    CO_REQUIRE_OK(unsolicited);
    EXPECT_EQ(unsolicited->kind, WsMessageKind::pong);
    EXPECT_EQ(unsolicited->data, "late");
    auto after = co_await ws->read();
    CO_REQUIRE_OK(after);
    EXPECT_EQ(after->data, "after");
    // A pong of our own with an empty payload, and a ping payload one byte over the limit.
    CO_REQUIRE_OK(co_await ws->pong());
    auto too_long = co_await ws->ping(std::string(126, 'p'));
    EXPECT_FALSE(too_long);
    if (!too_long) {
      EXPECT_EQ(too_long.error().kind, WsErrorKind::invalid);
    }
    CO_REQUIRE_OK(co_await ws->close(1000, "done"));
  });
  auto seen = server.seen();
  // The 126-byte ping is missing here, so it was refused before reaching the wire. The pongs are
  // the client's automatic answer followed by its own empty one.
  EXPECT_EQ(seen.pings, std::vector<std::string>{"hb-1"});
  EXPECT_EQ(seen.pongs, (std::vector<std::string>{"srv-7", ""}));
}

TEST(WsClient, ControlFramesStayHiddenUnlessAsked) {
  WsTestServer server;
  run_io([&]() -> asio::awaitable<void> {
    auto ws = co_await WsClient::connect(server.url(), direct());
    CO_REQUIRE_OK(ws);
    CO_REQUIRE_OK(co_await ws->send_text("ping:quiet"));
    CO_REQUIRE_OK(co_await ws->ping("mine"));
    // The server's ping and the pong for "mine" may arrive before this echo. The read inside must
    // skip them and return the text.
    co_await expect_echo(*ws, WsMessageKind::text, "data");
  });
  // The automatic Pong is written by the client's reader and may reach the server after the echo.
  auto seen = server.seen();
  // The condition stores the snapshot it tested, so the checks below look at the very state that
  // ended the wait.
  EXPECT_TRUE(test::wait_until([&] { return !(seen = server.seen()).pongs.empty(); })) << "no pong arrived";
  EXPECT_EQ(seen.pongs, std::vector<std::string>{"quiet"});  // answered all the same
  EXPECT_EQ(seen.pings, std::vector<std::string>{"mine"});
}

TEST(WsClient, ClientCloseSendsCodeAndReason) {
  struct Case {
    std::optional<std::uint16_t> code;
    std::string reason;
  };
  // No code means a Close frame with an empty body, which the server must also report as no code
  // rather than some default. 4001 lies in the range 4000 to 4999 left to applications.
  const std::vector<Case> cases = {{1000, "bye"}, {std::nullopt, ""}, {4001, "custom reason"}, {1011, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code ? *c.code : 0);
    // A new server per case, so the recorded close can only come from this connection.
    WsTestServer server;
    run_io([&]() -> asio::awaitable<void> {
      auto ws = co_await WsClient::connect(server.url(), direct());
      CO_REQUIRE_OK(ws);
      CO_REQUIRE_OK(co_await ws->close(c.code, c.reason));
      EXPECT_FALSE(ws->is_open());
      // Reports success although the connection is closed. The server-side check below still finds
      // the first code and reason, so "again" did not replace them.
      CO_REQUIRE_OK(co_await ws->close(1000, "again"));  // a second close does nothing
      auto send = co_await ws->send_text("late");
      EXPECT_FALSE(send);
      if (!send) {
        EXPECT_EQ(send.error().kind, WsErrorKind::closed);
      }
    });
    // The Close frame is recorded on the server's side, possibly later than the client's return,
    // hence the wait before reading it.
    ASSERT_TRUE(server.wait_for_close());
    auto seen = server.seen();
    EXPECT_EQ(seen.close_code, c.code);
    EXPECT_EQ(seen.close_reason, c.reason);
  }
}

TEST(WsClient, RefusesCloseCodesNotAllowedOnTheWire) {
  WsTestServer server;
  run_io([&]() -> asio::awaitable<void> {
    auto ws = co_await WsClient::connect(server.url(), direct());
    CO_REQUIRE_OK(ws);
    // 999 and 5000 lie outside the usable range and 2999 is in the part reserved for the protocol.
    // 1005, 1006 and 1015 exist for reporting a close locally and may not be sent in a frame.
    for (std::uint16_t code : {999, 1005, 1006, 1015, 2999, 5000}) {
      auto r = co_await ws->close(code, "");
      EXPECT_FALSE(r) << code;
      if (!r) {
        EXPECT_EQ(r.error().kind, WsErrorKind::invalid);
      }
    }
    // A refused code is the caller's mistake and must not cost the connection: no Close frame has
    // gone out, and messages still pass.
    EXPECT_TRUE(ws->is_open());
    co_await expect_echo(*ws, WsMessageKind::text, "still open");
  });
}

TEST(WsClient, ServerCloseArrivesAsCloseMessage) {
  struct Case {
    std::string command;
    std::optional<std::uint16_t> code;
    std::string reason;
  };
  const std::vector<Case> cases = {{"close:1001:going away", 1001, "going away"},
                                   {"close", std::nullopt, ""},
                                   {"close:4400:bad request", 4400, "bad request"}};
  WsTestServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    run_io([&]() -> asio::awaitable<void> {
      auto ws = co_await WsClient::connect(server.url(), direct());
      CO_REQUIRE_OK(ws);
      CO_REQUIRE_OK(co_await ws->send_text(c.command));
      // The close is delivered once as a message, with the reason in data, so a reading loop can
      // see the code. The read after it fails with `closed`.
      auto m = co_await ws->read();
      CO_REQUIRE_OK(m);
      EXPECT_EQ(m->kind, WsMessageKind::close);
      EXPECT_EQ(m->close_code, c.code);
      EXPECT_EQ(m->data, c.reason);
      auto next = co_await ws->read();
      EXPECT_FALSE(next);
      if (!next) {
        EXPECT_EQ(next.error().kind, WsErrorKind::closed);
      }
      EXPECT_FALSE(ws->is_open());
    });
  }
}

TEST(WsClient, PeerDroppingTheConnectionIsNotAClose) {
  WsTestServer server;
  run_io([&]() -> asio::awaitable<void> {
    auto ws = co_await WsClient::connect(server.url(), direct());
    CO_REQUIRE_OK(ws);
    // The send may itself see the drop when the reader notices it first.
    (void)co_await ws->send_text("drop");
    auto m = co_await ws->read();
    EXPECT_FALSE(m);
    if (!m) {
      // `ended` is kept apart from `closed`: the connection went away without a Close frame, so
      // there is no code or reason to report.
      EXPECT_EQ(m.error().kind, WsErrorKind::ended) << m.error().full_text();
    }
  });
}

TEST(WsClient, HandshakeRefusalShowsStatusAndBody) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // 200 is in the list because a WebSocket handshake succeeds only with 101; an ordinary page
  // served with success is a refusal too. The body is kept in the error, and an empty one stays
  // empty.
  const std::vector<Case> cases = {
      {403, "bot secret rejected", "WebSocket handshake refused: 403 Forbidden"},
      {404, "", "WebSocket handshake refused: 404 Not Found"},
      {503, "try later", "WebSocket handshake refused: 503 Service Unavailable"},
      {200, "plain page", "WebSocket handshake refused: 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    WsTestServer::Options o;
    o.refuse_status = c.status;
    o.refuse_body = c.body;
    WsTestServer server(o);
    run_io([&]() -> asio::awaitable<void> {
      auto ws = co_await WsClient::connect(server.url("/ws?ticket=secret-ticket"), direct());
      EXPECT_FALSE(ws);
      if (ws) co_return;
      EXPECT_EQ(ws.error().kind, WsErrorKind::handshake);
      EXPECT_EQ(ws.error().http_status, c.status);
      EXPECT_EQ(ws.error().http_body, c.body);
      EXPECT_EQ(ws.error().message(), c.message);
      // Query strings often carry credentials, and error text tends to end up in logs.
      EXPECT_EQ(ws.error().full_text().find("secret-ticket"), std::string::npos);
    });
  }
}

TEST(WsClient, SendsHeadersAndNegotiatesSubprotocols) {
  WsTestServer::Options o;
  o.accept_subprotocols = {"chat.v2"};
  WsTestServer server(o);
  run_io([&]() -> asio::awaitable<void> {
    auto options = direct();
    options.headers = {{"Authorization", "Bearer t0k"}, {"X-Client", "tarvo"}};
    // The server accepts just the second name offered, so the result shows a real negotiation and
    // not the first entry echoed back.
    options.subprotocols = {"chat.v1", "chat.v2"};
    auto ws = co_await WsClient::connect(server.url("/path?q=1"), options);
    CO_REQUIRE_OK(ws);
    EXPECT_EQ(ws->handshake().subprotocol, "chat.v2");
    EXPECT_EQ(ws->handshake().reason, "Switching Protocols");
  });
  auto seen = server.seen();
  EXPECT_EQ(seen.request_target, "/path?q=1");
  auto header = [&](std::string_view name) {
    // Names are compared with their exact case, and a missing header yields a marker that differs
    // from an empty value.
    for (const auto& [n, v] : seen.request_headers)
      if (n == name) return v;
    return std::string("<absent>");
  };
  EXPECT_EQ(header("Authorization"), "Bearer t0k");
  EXPECT_EQ(header("X-Client"), "tarvo");
  // Both names travel in one header, joined in the order the caller gave them.
  EXPECT_EQ(header("Sec-WebSocket-Protocol"), "chat.v1, chat.v2");
  EXPECT_EQ(header("Host"), fmt::format("127.0.0.1:{}", server.port()));
  // The client adds no User-Agent of its own accord.
  EXPECT_EQ(header("User-Agent"), "<absent>");
}

TEST(WsClient, RejectsBadHandshakeInputs) {
  WsTestServer::Options o;
  // The server answers with a protocol whatever the client offered. Accepting it would leave the
  // two sides speaking different protocols, so connect must fail.
  o.force_subprotocol = "unasked";
  WsTestServer server(o);
  run_io([&]() -> asio::awaitable<void> {
    auto options = direct();
    options.subprotocols = {"chat.v1"};
    auto chosen = co_await WsClient::connect(server.url(), options);
    EXPECT_FALSE(chosen);
    if (!chosen) {
      EXPECT_EQ(chosen.error().kind, WsErrorKind::handshake);
    }

    auto injected = direct();
    // The line break would end X-Evil and start a second Host header. It is refused as `invalid`,
    // an input error, rather than as a failed handshake.
    injected.headers = {{"X-Evil", "a\r\nHost: elsewhere"}};
    auto bad = co_await WsClient::connect(server.url(), injected);
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().kind, WsErrorKind::invalid);
    }
  });
}

TEST(WsClient, RejectsUrlsThatAreNotWebSocketUrls) {
  // In turn: a wrong scheme, no host, a port above 65535, an unclosed IPv6 bracket, no scheme,
  // user information in the URL, and a port without a host. Those with a token or password also
  // check that the error does not quote it.
  for (const char* url :
       {"http://127.0.0.1/?token=s3cr3t", "ws://", "ws://host:99999/?token=s3cr3t",
        "wss://[::1/?token=s3cr3t", "127.0.0.1:80", "ws://user:s3cr3t@host/", "ws://:80/"}) {
    SCOPED_TRACE(url);
    run_io([&]() -> asio::awaitable<void> {
      auto ws = co_await WsClient::connect(url, direct());
      EXPECT_FALSE(ws);
      if (ws) co_return;
      EXPECT_EQ(ws.error().kind, WsErrorKind::invalid_url);
      EXPECT_EQ(ws.error().full_text().find("s3cr3t"), std::string::npos);
    });
  }
}

TEST(WsClient, IncomingMessagesAreLimitedTo64MiB) {
  WsTestServer server;
  run_io([&]() -> asio::awaitable<void> {
    auto ws = co_await WsClient::connect(server.url(), direct());
    CO_REQUIRE_OK(ws);
    // 67108864 is 64 times 1024 times 1024, exactly the limit, which is still accepted. The next
    // request asks for a single byte more.
    CO_REQUIRE_OK(co_await ws->send_text("big:67108864"));
    auto at_limit = co_await ws->read();
    CO_REQUIRE_OK(at_limit);
    EXPECT_EQ(at_limit->data.size(), 64u << 20);
    // A spot check inside the large message: the server's byte at index 1000 is 1000 % 251 = 247.
    EXPECT_EQ(at_limit->data[1000], static_cast<char>(1000 % 251));

    CO_REQUIRE_OK(co_await ws->send_text("big:67108865"));
    auto over = co_await ws->read();
    EXPECT_FALSE(over);
    if (over) co_return;
    EXPECT_EQ(over.error().kind, WsErrorKind::too_big);
    EXPECT_EQ(over.error().message(), "WebSocket message larger than the 67108864 byte limit");
    // An oversized message ends the connection; the client does not skip it and carry on.
    EXPECT_FALSE(ws->is_open());
  });
  ASSERT_TRUE(server.wait_for_close());
  // 1009 is the standard close code for a message that is too big.
  EXPECT_EQ(server.seen().close_code, 1009);  // the peer learns why
}

TEST(WsClient, ReaderAndWritersRunInDifferentTasks) {
  WsTestServer server;
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 150;
  run_io([&]() -> asio::awaitable<void> {
    auto ws = co_await WsClient::connect(server.url(), direct());
    CO_REQUIRE_OK(ws);
    // Takes the handle and the id as parameters, which are copied into the coroutine's frame, so
    // each writer keeps its own for as long as it runs. The lambda captures nothing, so it does
    // not matter how long the closure lives.
    auto writer = [](WsClient ws, int id) -> asio::awaitable<void> {
      for (int i = 0; i < kPerWriter; ++i) {
        // Mixed sizes, some spanning several frames, so interleaved frames would corrupt messages.
        std::string body =
            fmt::format("{}:{}:", id, i) + std::string(static_cast<std::size_t>((i % 5) * 3000), 'a' + id);
        auto r = co_await ws.send_text(body);
        EXPECT_TRUE(r) << r.error().full_text();
        // Slips a ping in at i = 0, 10, 20 and so on, 15 per writer, so control frames are also
        // written while other writers send data.
        if (i % 10 == 0) {
          auto p = co_await ws.ping(fmt::format("w{}", id));
          EXPECT_TRUE(p);
        }
      }
    };
    auto reader = [](WsClient ws) -> asio::awaitable<void> {
      std::vector<int> next(kWriters, 0);
      // Expects 4 times 150, that is 600 messages. The count is fixed in advance, so a lost
      // message leaves the reader waiting until run_io's time limit.
      for (int n = 0; n < kWriters * kPerWriter; ++n) {
        auto m = co_await ws.read();
        CO_REQUIRE_OK(m);
        int id = 0, i = 0;
        // The id is range-checked before it indexes `next`, as a damaged message could hold any
        // number.
        if (std::sscanf(m->data.c_str(), "%d:%d:", &id, &i) != 2 || id < 0 || id >= kWriters) {
          ADD_FAILURE() << "corrupt message: " << m->data.substr(0, 40);
          co_return;
        }
        // Writers may overtake each other, but the numbers of a single writer must rise by one
        // each time.
        EXPECT_EQ(i, next[id]) << "messages of one writer out of order";
        next[id] = i + 1;
        auto prefix = fmt::format("{}:{}:", id, i);
        // Rebuilds the expected body from the id and number alone: for id 2 and i 3 it is "2:3:"
        // followed by 9000 times 'c'. Bytes of another writer's message would show as a wrong
        // letter.
        EXPECT_EQ(m->data, prefix + std::string(static_cast<std::size_t>((i % 5) * 3000), 'a' + id));
      }
    };
    auto second_handle = *ws;  // same connection, another handle
    // Runs all five coroutines interleaved on the one thread and resumes when each has finished.
    // The reader works alongside the writers, so messages are taken off the connection while more
    // are being sent.
    co_await (reader(*ws) && writer(*ws, 0) && writer(second_handle, 1) && writer(*ws, 2) && writer(*ws, 3));
  });
}

TEST(WsClient, ReadThatLosesARaceLosesNoMessage) {
  WsTestServer server;
  run_io([&]() -> asio::awaitable<void> {
    auto ws = co_await WsClient::connect(server.url(), direct());
    CO_REQUIRE_OK(ws);
    for (int round = 0; round < 3; ++round) {
      // The operator cancels whichever side loses, here the read. Index 1 is the second operand,
      // the timer. The cancelled read must leave the connection open and take nothing with it,
      // since the next read has to get the message sent afterwards.
      auto first = co_await (ws->read() || sleep_for(30ms));  // the timer the read must lose to
      EXPECT_EQ(first.index(), 1u) << "nothing was sent, the timer must win";
      CO_REQUIRE_OK(co_await ws->send_text(fmt::format("m{}", round)));
      auto m = co_await ws->read();
      CO_REQUIRE_OK(m);
      EXPECT_EQ(m->data, fmt::format("m{}", round));
    }
  });
}

TEST(WsClient, CancelTokenAndAbortEndPendingReads) {
  WsTestServer server;
  for (bool use_token : {true, false}) {
    SCOPED_TRACE(use_token ? "token" : "abort");
    run_io([&]() -> asio::awaitable<void> {
      // Created for each round, since a token cancelled in one round would end the next connection
      // from the start.
      CancelToken token;
      auto options = direct();
      options.cancel = token;
      auto ws = co_await WsClient::connect(server.url(), options);
      CO_REQUIRE_OK(ws);
      auto stopper = [&]() -> asio::awaitable<void> {
        co_await sleep_for(0ms);  // a turn of the loop: the read usually waits first, either order works
        if (use_token) {
          token.cancel();
        } else {
          ws->abort();
        }
      };
      auto reading = [&]() -> asio::awaitable<WsResult<WsMessage>> { co_return co_await ws->read(); };
      // Waits for both sides and yields the read's result alone, as the stopper returns nothing.
      // The read has to end by itself once the connection is stopped, or the loop would run into
      // run_io's limit.
      auto m = co_await (reading() && stopper());
      EXPECT_FALSE(m);
      if (!m) {
        // Both ways of stopping look the same to a reader: `cancelled`, distinct from a close by
        // the peer or a dropped connection.
        EXPECT_EQ(m.error().kind, WsErrorKind::cancelled);
      }
      EXPECT_FALSE(ws->is_open());
      auto send = co_await ws->send_text("after");
      EXPECT_FALSE(send);
    });
  }
}

TEST(WsClient, ConnectStopsAtDeadlineOrCancellation) {
  // Shared by both rounds. The second client is not accepted by the server's code, but the kernel
  // completes its TCP connection, so it too waits for a handshake answer.
  SilentServer silent;
  for (bool use_token : {false, true}) {
    SCOPED_TRACE(use_token ? "token" : "deadline");
    run_io([&]() -> asio::awaitable<void> {
      CancelToken token;
      auto options = direct();
      // 0 ms has to mean no overall deadline: taken as an immediate one, the token round would end
      // with `timeout` instead of `cancelled`.
      options.connect_timeout = use_token ? 0ms : 150ms;
      options.cancel = token;
      auto canceller = [&]() -> asio::awaitable<void> {
        co_await sleep_for(0ms);  // a turn of the loop: the connect usually starts first, either order works
        if (use_token) token.cancel();
      };
      auto connecting = [&]() -> asio::awaitable<WsResult<WsClient>> {
        co_return co_await WsClient::connect(silent.url(), options);
      };
      // The silent server never answers: only the deadline or the token can end the connect, and the kind
      // says which did (no wall-clock bound needed).
      auto ws = co_await (connecting() && canceller());
      EXPECT_FALSE(ws);
      if (!ws) {
        EXPECT_EQ(ws.error().kind, use_token ? WsErrorKind::cancelled : WsErrorKind::timeout);
      }
    });
  }
}

TEST(WsClient, ConnectFailureSaysWhichStep) {
  test::ReservedPort refusing;  // bound, never listening: nothing accepts there
  auto port = refusing.port();
  run_io([&]() -> asio::awaitable<void> {
    auto ws = co_await WsClient::connect(fmt::format("ws://127.0.0.1:{}/", port), direct());
    EXPECT_FALSE(ws);
    if (!ws) {
      EXPECT_EQ(ws.error().kind, WsErrorKind::connect);
      // The text names the step and the address, so a failure to reach the server cannot be
      // mistaken for a refused handshake.
      EXPECT_EQ(ws.error().message(), fmt::format("connecting to 127.0.0.1:{} failed", port));
    }
  });
}

TEST(WsClient, TunnelsThroughTinyproxy) {
  WsTestServer server;
  TinyProxy proxy;
  ASSERT_TRUE(proxy.running());
  run_io([&]() -> asio::awaitable<void> {
    auto ws = co_await WsClient::connect(server.url(), via(proxy.url()));
    CO_REQUIRE_OK(ws);
    co_await expect_echo(*ws, WsMessageKind::text, "through the tunnel");
    // A larger binary message checks that the tunnel passes raw bytes on in both directions after
    // the short text.
    co_await expect_echo(*ws, WsMessageKind::binary, pattern(1 << 20));
    CO_REQUIRE_OK(co_await ws->close(1000, ""));
  });
}

TEST(WsClient, ProxyRefusalsSayWhatTheProxyAnswered) {
  WsTestServer server;
  // This proxy opens tunnels to port 443 only. The test server listens on some other port, so the
  // proxy itself refuses and the server is not reached.
  TinyProxy only_443(TinyProxy::Options{{443}, std::nullopt});
  TinyProxy with_auth(TinyProxy::Options{{}, std::pair<std::string, std::string>("alice", "s3cr3t-pw")});
  ASSERT_TRUE(only_443.running() && with_auth.running());
  auto with_user = [&](const std::string& userinfo) {
    return fmt::format("http://{}@127.0.0.1:{}", userinfo, with_auth.port());
  };
  struct Case {
    const char* name;
    std::string proxy_url;
    std::string message;  // empty: the tunnel opens
  };
  // The proxy's own status and reason are passed on, so missing and wrong credentials can be told
  // apart: 407 for the first, 401 for the second with this proxy.
  const std::vector<Case> cases = {
      {"port not allowed", only_443.url(), "proxy refused CONNECT: 403 Access violation"},
      {"no credentials", with_auth.url(), "proxy refused CONNECT: 407 Proxy Authentication Required"},
      {"wrong password", with_user("alice:wrong-s3cr3t"), "proxy refused CONNECT: 401 Unauthorized"},
      {"right credentials", with_user("alice:s3cr3t-pw"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_io([&]() -> asio::awaitable<void> {
      auto ws = co_await WsClient::connect(server.url(), via(c.proxy_url));
      if (c.message.empty()) {
        CO_REQUIRE_OK(ws);
        co_await expect_echo(*ws, WsMessageKind::text, "authorised");
        co_return;
      }
      EXPECT_FALSE(ws);
      if (ws) co_return;
      EXPECT_EQ(ws.error().kind, WsErrorKind::proxy);
      EXPECT_EQ(ws.error().message(), c.message);
      // "s3cr3t" is part of both the right and the wrong password, so one search covers each row.
      EXPECT_EQ(ws.error().full_text().find("s3cr3t"), std::string::npos);
    });
  }
}

TEST(WsClient, SystemProxyComesFromTheSystemSettings) {
  WsTestServer server;
  // A proxy that refuses makes the route visible: the 403 text proves the client went through it,
  // and a successful connection proves it did not.
  TinyProxy refusing(TinyProxy::Options{{443}, std::nullopt});
  ASSERT_TRUE(refusing.running());
  struct Case {
    const char* name;
    platform::SystemProxySettings settings;
    bool through_proxy;
  };
  // The exemption list has a space after the comma and the server's address as its second entry,
  // so it matches only if entries are trimmed and more than the first is looked at.
  const std::vector<Case> cases = {
      {"http_proxy", {.http_proxy = refusing.url()}, true},
      {"all_proxy", {.all_proxy = refusing.url()}, true},
      {"no_proxy exempts the host", {.http_proxy = refusing.url(), .no_proxy = "example.com, 127.0.0.1"}, false},
      {"nothing set", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_io([&]() -> asio::awaitable<void> {
      WsConnectOptions options;
      options.proxy = ProxyConfig::system_from(c.settings);
      auto ws = co_await WsClient::connect(server.url(), options);
      if (!c.through_proxy) {
        CO_REQUIRE_OK(ws);
        co_return;
      }
      EXPECT_FALSE(ws);
      if (!ws) {
        EXPECT_EQ(ws.error().message(), "proxy refused CONNECT: 403 Access violation");
      }
    });
  }
}

TEST(WsClient, TunnelsThroughSocks5) {
  WsTestServer server;
  const auto port = server.port();
  test::ReservedPort refusing;  // bound, never listening: nothing accepts there
  const auto dead_port = refusing.port();
  // The password contains a colon, the character that separates user and password in a URL, so the
  // client's side writes it as "pa%3Ass".
  const auto bob = std::make_optional(std::pair<std::string, std::string>("bob", "pa:ss"));
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> credentials;  // the proxy requires these
    std::string userinfo;                                            // the client offers these
    std::string url;
    std::string target;   // as the proxy was asked for it
    std::string message;  // empty: the tunnel opens
  };
  // For a host name the proxy must be asked for "localhost" itself, which shows the client did not
  // resolve it first. The two rows with failed authentication have an empty target, as they end
  // before any CONNECT is sent.
  const std::vector<Case> cases = {
      {"domain name is sent as such", std::nullopt, "", server.url("/", "localhost"),
       fmt::format("localhost:{}", port), ""},
      {"ip address", std::nullopt, "", server.url("/"), fmt::format("127.0.0.1:{}", port), ""},
      {"credentials", bob, "bob:pa%3Ass", server.url("/", "localhost"), fmt::format("localhost:{}", port),
       ""},
      {"wrong password", bob, "bob:nope", server.url("/", "localhost"), "",
       "SOCKS5 proxy rejected the username or password"},
      {"credentials required", bob, "", server.url("/", "localhost"), "",
       "SOCKS5 proxy accepts none of the offered authentication methods"},
      {"target refused", std::nullopt, "", fmt::format("ws://localhost:{}/", dead_port),
       fmt::format("localhost:{}", dead_port), "SOCKS5 proxy refused CONNECT: connection refused (5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new proxy for each row, so its list of targets holds this row's request alone.
    Socks5TestServer socks(Socks5TestServer::Options{c.credentials});
    auto proxy_url =
        c.userinfo.empty() ? socks.url() : fmt::format("socks5://{}@127.0.0.1:{}", c.userinfo, socks.port());
    run_io([&]() -> asio::awaitable<void> {
      auto ws = co_await WsClient::connect(c.url, via(proxy_url));
      if (c.message.empty()) {
        CO_REQUIRE_OK(ws);
        co_await expect_echo(*ws, WsMessageKind::text, "socks");
        co_return;
      }
      EXPECT_FALSE(ws);
      if (ws) co_return;
      EXPECT_EQ(ws.error().kind, WsErrorKind::proxy);
      EXPECT_EQ(ws.error().message(), c.message);
      EXPECT_EQ(ws.error().full_text().find("pa:ss"), std::string::npos);
    });
    // A refused target is still checked: the proxy was asked for it before it answered with the
    // refusal.
    if (!c.target.empty()) {
      EXPECT_EQ(socks.targets(), std::vector<std::string>{c.target});
    }
  }
}

// The trust store is the system's plus SSL_CERT_FILE, which names the test CA for the whole test program (set
// before any thread): a peer with a certificate of the test CA is trusted, one of a new CA is not.
void check_wss_trust(bool trusted) {
  // Declared before the server, so the certificate files are removed after the server has gone.
  TempDir dir;
  auto certs = trusted ? test::make_test_certificates(dir.path() / "certs")
                       : test::make_untrusted_test_certificates(dir.path() / "certs");
  ASSERT_TRUE(certs.ok);
  WsTestServer::Options o;
  o.tls = certs;
  WsTestServer server(o);
  TinyProxy proxy;
  ASSERT_TRUE(proxy.running());
  Socks5TestServer socks;
  struct Case {
    const char* name;
    std::string host;
    std::string proxy;
    bool ok;
  };
  // The first four rows need a certificate valid for the name and for the address, and the proxy
  // rows show that TLS is checked against the final host, not against the proxy.
  const std::vector<Case> cases = {
      {"by name", "localhost", "", true},
      {"by address", "127.0.0.1", "", true},
      {"through CONNECT", "localhost", proxy.url(), true},
      {"through SOCKS5", "localhost", socks.url(), true},
      {"untrusted", "localhost", "", false},
  };
  for (const auto& c : cases) {
    // One table serves both calls: with a trusted certificate the first four rows run, with an
    // untrusted one just the last.
    if (c.ok != trusted) continue;
    SCOPED_TRACE(c.name);
    run_io([&]() -> asio::awaitable<void> {
      // A named object: g++ 12 miscopies a conditional-expression temporary passed to a coroutine.
      auto options = c.proxy.empty() ? direct() : via(c.proxy);
      auto ws = co_await WsClient::connect(server.url("/", c.host), std::move(options));
      if (c.ok) {
        CO_REQUIRE_OK(ws);
        co_await expect_echo(*ws, WsMessageKind::text, "over tls");
        co_await expect_echo(*ws, WsMessageKind::binary, pattern(5 << 20));
        CO_REQUIRE_OK(co_await ws->close(1000, "tls bye"));
        co_return;
      }
      EXPECT_FALSE(ws);
      if (ws) co_return;
      EXPECT_EQ(ws.error().kind, WsErrorKind::tls);
      EXPECT_EQ(ws.error().message(), fmt::format("TLS handshake with {} failed", c.host));
      // Looks for the underlying reason in the full text, so a handshake that broke for some
      // unrelated cause does not pass as a refused certificate.
      EXPECT_NE(ws.error().full_text().find("certificate"), std::string::npos) << ws.error().full_text();
    });
  }
}

TEST(WsClient, WssTrustsTheCaInSslCertFile) { check_wss_trust(true); }

// The certificate comes from a new CA, and connecting must fail for that reason.
TEST(WsClient, WssRefusesAPeerOutsideTheTrustStore) { check_wss_trust(false); }

// A connector's own dial replaces the built-in one; its error comes back as a connect failure, and a silent
// peer after it is bounded per phase, the phase named in the time-out.
TEST(WsClient, OwnDialAndPhaseLimits) {
  run_io([]() -> asio::awaitable<void> {
    auto refused = direct();
    // Fails without touching the socket. It is handed the host and port from the URL, the name
    // still unresolved, so this part needs no server and no lookup of example.test.
    refused.dial = [](asio::ip::tcp::socket&, std::string host, std::uint16_t port) -> async::Task<Status> {
      co_return fail(Error(fmt::format("no route to {}:{} today", host, port)));
    };
    auto r = co_await WsClient::connect("wss://example.test:8443/x", refused);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind, WsErrorKind::connect);
      // The dial's own words come through unchanged, with no "connecting to" text put before them.
      EXPECT_EQ(r.error().full_text(), "no route to example.test:8443 today");
    }

    SilentServer silent;
    const auto port = static_cast<std::uint16_t>(std::stoi(silent.url().substr(silent.url().rfind(':') + 1)));
    auto bounded = direct();
    // With the overall deadline off, the 300 ms per phase is the one limit that can end this
    // connect.
    bounded.connect_timeout = 0ms;
    bounded.phase_timeout = 300ms;
    // Ignores the requested host and port and connects to the silent server, so the TCP step
    // succeeds and the waiting begins in the TLS handshake. The closure holds the port by value
    // and is kept in `bounded`, which outlives the connect.
    bounded.dial = [port](asio::ip::tcp::socket& socket, std::string, std::uint16_t) -> async::Task<Status> {
      auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return fail(Error(ec.message()));
      co_return Status{};
    };
    auto late = co_await WsClient::connect("wss://localhost/ws", bounded);
    EXPECT_FALSE(late);
    if (!late) {
      EXPECT_EQ(late.error().kind, WsErrorKind::timeout);
      // Names the phase that ran out, which tells this apart from a dial that took too long.
      EXPECT_EQ(late.error().full_text(), "TLS handshake timed out");
    }
  });
}

}  // namespace
}  // namespace tarvo::net
