#include "net/http_server.h"

#include <atomic>
#include <optional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "net/ws_client.h"

namespace tarvo::net {
namespace {

using async::Task;
using namespace std::chrono_literals;

// block_on for values that have no default state (the WebSocket client).
template <class T>
T block_on_value(async::Executor ex, Task<T> task) {
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
  return std::move(*async::block_on(ex, wrapped(std::move(task))));
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect";
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// serve_http on a port of its own with `handler`, until stop().
class ServerCore {
 public:
  explicit ServerCore(HttpHandler handler, HttpServerOptions options = {}) {
    runtime_.start();
    auto listener = TcpListener::bind(runtime_.executor(), "127.0.0.1", 0, 128);
    EXPECT_TRUE(listener);
    port_ = listener->port();
    auto stop = stop_;
    auto served = served_;
    task_ = async::spawn(runtime_.executor(), [l = std::move(*listener), handler, options, stop,
                                               served]() mutable -> Task<void> {
      auto signal = [stop]() -> Task<void> { co_await stop->notified(); };
      *served = co_await serve_http(std::move(l), handler, signal, options);
    });
  }
  ~ServerCore() { (void)stop(); }  // a failed stop at the end of a test has nothing left to tell
  Status stop() {
    if (!stopped_) {
      stopped_ = true;
      stop_->notify_one();
      (void)async::block_on(runtime_.executor(), task_.join());
    }
    return *served_;
  }
  std::uint16_t port() const { return port_; }
  async::Runtime& runtime() { return runtime_; }

 private:
  async::Runtime runtime_{async::Runtime::Options{2, 1}};
  std::uint16_t port_ = 0;
  std::shared_ptr<async::Notify> stop_ = std::make_shared<async::Notify>();
  std::shared_ptr<Status> served_ = std::make_shared<Status>();
  async::TaskHandle task_;
  bool stopped_ = false;
};

HttpHandler echo_handler() {
  return [](ServerRequest request) -> Task<ServerResponse> {
    ServerResponse r;
    r.headers.set("content-type", "text/plain");
    r.body = request.method + " " + request.path + " q=" + request.query.value_or("<none>") +
             " body=" + std::to_string(request.body.size()) + (request.body_too_large ? " too-large" : "");
    co_return r;
  };
}

TEST(WebRouter, ServerKeepsConnectionsAliveAndAnswersHeadWithoutBody) {
  ServerCore server(echo_handler());
  int fd = connect_to(server.port());
  std::string two = "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
                    "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                    "HEAD /c HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(::write(fd, two.data(), two.size()), static_cast<ssize_t>(two.size()));
  ::shutdown(fd, SHUT_WR);
  auto answer = read_all(fd);
  ::close(fd);
  EXPECT_EQ(count_of(answer, "HTTP/1.1 200 OK"), 3u) << answer;
  EXPECT_NE(answer.find("GET /a q=x=1 body=0"), std::string::npos);
  EXPECT_NE(answer.find("POST /b q=<none> body=3"), std::string::npos);
  // The HEAD answer announces the GET body's length and sends none: the text ends with its head.
  EXPECT_TRUE(answer.ends_with("Content-Length: 23\r\n\r\n")) << answer;
}

TEST(WebRouter, ServerFlagsABodyOverTheLimitAndClosesAfterTheAnswer) {
  HttpServerOptions options;
  options.max_body_bytes = 1024;
  ServerCore server(echo_handler(), options);
  int fd = connect_to(server.port());
  std::string request = "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x') +
                        "GET /never HTTP/1.1\r\nHost: h\r\n\r\n";
  (void)::write(fd, request.data(), request.size());
  auto answer = read_all(fd);
  ::close(fd);
  EXPECT_NE(answer.find("POST /big q=<none> body=0 too-large"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  EXPECT_EQ(answer.find("/never"), std::string::npos);
}

TEST(WebRouter, ShutdownLetsTheExchangeInProgressFinishAndClosesIdleConnections) {
  auto entered = std::make_shared<async::Notify>();
  auto release = std::make_shared<async::Notify>();
  ServerCore server([entered, release](ServerRequest request) -> Task<ServerResponse> {
    ServerResponse r;
    if (request.path == "/slow") {
      entered->notify_one();
      co_await release->notified();
      r.body = "finished";
    }
    co_return r;
  });
  int idle = connect_to(server.port());
  int busy = connect_to(server.port());
  std::string slow = "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n";
  (void)::write(busy, slow.data(), slow.size());
  async::block_on(server.runtime().executor(), entered->notified());

  std::thread stopper([&] { EXPECT_TRUE(server.stop()); });
  // The idle connection is closed by the drain without an answer.
  EXPECT_EQ(read_all(idle), "");
  release->notify_one();
  auto answer = read_all(busy);
  stopper.join();
  EXPECT_NE(answer.find("finished"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  ::close(idle);
  ::close(busy);
}

// The switched connection runs on its connection's strand, or on the runtime's lane when the answer asks
// for it; either way it echoes and the server's drain closes it.
TEST(WebRouter, UpgradeAnswerSwitchesTheConnectionAndShutdownClosesIt) {
  for (const bool on_lane : {false, true}) {
    SCOPED_TRACE(on_lane ? "on the lane" : "on the connection's strand");
    auto opened = std::make_shared<async::Notify>();
    auto ran_on_lane = std::make_shared<std::atomic<int>>(-1);
    ServerCore server([opened, ran_on_lane, on_lane](ServerRequest request) -> Task<ServerResponse> {
      ServerResponse r;
      if (auto refused = websocket_upgrade_rejection(request)) {
        r.status = refused->first;
        r.body = refused->second;
        co_return r;
      }
      r.status = 101;
      r.headers.set("Sec-WebSocket-Protocol", "p1");
      if (on_lane) r.upgrade_executor = async::Runtime::current().lane_executor();
      r.on_upgrade = [opened, ran_on_lane](ServerWebSocket ws) -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        const auto lane = async::Runtime::current().lane_executor();
        ran_on_lane->store(&boost::asio::query(ex, boost::asio::execution::context) ==
                                   &boost::asio::query(lane, boost::asio::execution::context)
                               ? 1
                               : 0);
        opened->notify_one();
        for (;;) {
          auto m = co_await ws.read();
          if (!m || m->kind == ServerWebSocket::Kind::close) co_return;
          if (!co_await ws.send_text("echo:" + m->data)) co_return;
        }
      };
      co_return r;
    });
    auto& rt = server.runtime();
    WsConnectOptions options;
    options.proxy = ProxyConfig::none();
    options.subprotocols = {"p1"};
    auto ws = block_on_value(rt.executor(),
                              WsClient::connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws", options));
    ASSERT_TRUE(ws) << ws.error().full_text();
    EXPECT_EQ(ws->handshake().subprotocol, "p1");
    async::block_on(rt.executor(), opened->notified());
    EXPECT_EQ(ran_on_lane->load(), on_lane ? 1 : 0);
    for (const char* text : {"hi", "again"}) {
      ASSERT_TRUE(block_on_value(rt.executor(), ws->send_text(text)));
      auto m = block_on_value(rt.executor(), ws->read());
      ASSERT_TRUE(m);
      EXPECT_EQ(m->data, std::string("echo:") + text);
    }

    EXPECT_TRUE(server.stop());
    auto after = block_on_value(rt.executor(), ws->read());
    EXPECT_TRUE(!after || after->kind == WsMessageKind::close);
  }
}

TEST(WebRouter, UpgradeRejectionsNameTheFirstMissingPart) {
  struct Case {
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint16_t status;
    const char* text;
  };
  const std::vector<std::pair<std::string, std::string>> good = {{"Connection", "keep-alive, Upgrade"},
                                                                 {"Upgrade", "websocket"},
                                                                 {"Sec-WebSocket-Version", "13"},
                                                                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto without = [&](const std::string& name) {
    auto h = good;
    std::erase_if(h, [&](const auto& f) { return f.first == name; });
    return h;
  };
  const Case cases[] = {
      {"POST", good, 405, "Request method must be `GET`"},
      {"GET", {}, 400, "Connection header did not include 'upgrade'"},
      {"GET", without("Upgrade"), 400, "`Upgrade` header did not include 'websocket'"},
      {"GET", without("Sec-WebSocket-Version"), 400, "`Sec-WebSocket-Version` header did not include '13'"},
      {"GET", without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
  };
  for (const auto& c : cases) {
    ServerRequest request;
    request.method = c.method;
    for (const auto& [k, v] : c.headers) request.headers.add(k, v);
    auto refused = websocket_upgrade_rejection(request);
    ASSERT_TRUE(refused) << c.text;
    EXPECT_EQ(refused->first, c.status);
    EXPECT_EQ(refused->second, c.text);
  }
  ServerRequest ok;
  ok.method = "GET";
  for (const auto& [k, v] : good) ok.headers.add(k, v);
  EXPECT_FALSE(websocket_upgrade_rejection(ok));
}

TEST(WebRouter, BindFailureCarriesTheSystemText) {
  async::Runtime runtime(async::Runtime::Options{1, 1});
  auto first = TcpListener::bind(runtime.executor(), "127.0.0.1", 0, 128);
  ASSERT_TRUE(first);
  auto second = TcpListener::bind(runtime.executor(), "127.0.0.1", first->port(), 128);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Address already in use");
  EXPECT_EQ(first->local_address().value(), "127.0.0.1:" + std::to_string(first->port()));
}

}  // namespace
}  // namespace tarvo::net
