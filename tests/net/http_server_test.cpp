#include "net/http_server.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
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
#include "support/other_account.h"
#include "support/raw_socket.h"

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
  timeval tv{60, 0};  // bounds only a hang: a loaded machine may take seconds to answer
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
  explicit ServerCore(HttpHandler handler, HttpServerOptions options = {}, int backlog = 128) {
    runtime_.start();
    auto listener = TcpListener::bind(runtime_.executor(), "127.0.0.1", 0, backlog);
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

// Where a streamed answer is written: on the connection's strand, or moved to a thread of its own and back.
constexpr bool kBodyPlaces[] = {false, true};
const char* body_place(bool own_thread) {
  return own_thread ? "written on a thread of its own" : "written on the connection's strand";
}
void place_body(ServerResponse& r, bool own_thread) {
  if (own_thread) r.body_executor = async::Runtime::current().connection_executor();
}

// A body from a source of pieces: "ab", "cd", then the end, or an error in place of the end.
HttpHandler streaming_handler(bool own_thread) {
  return [own_thread](ServerRequest request) -> Task<ServerResponse> {
    ServerResponse r;
    place_body(r, own_thread);
    r.headers.set("content-type", "application/octet-stream");
    auto pieces = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"ab", "cd"});
    const bool fails = request.path == "/fail" || request.path == "/fail-fixed";
    if (request.path == "/fixed") r.body_length = 4;
    if (request.path == "/fail-fixed") r.body_length = 6;
    if (request.path == "/short") r.body_length = 10;
    if (request.path == "/fixed") r.headers.set("Content-Length", "4");
    auto next = std::make_shared<std::size_t>(0);
    r.body_source = [pieces, next, fails]() -> Task<Result<std::optional<std::string>>> {
      if (*next < pieces->size()) co_return std::optional<std::string>((*pieces)[(*next)++]);
      if (fails) co_return fail("source broke");
      co_return std::optional<std::string>();
    };
    co_return r;
  };
}

TEST(WebRouter, StreamedBodiesAreFramedByTheirLengthOrChunksAndBreakOffOnAFault) {
  struct Row {
    const char* name;
    std::string request;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Row rows[] = {
      {"chunked, then the next request on the same connection",
       "GET /chunked HTTP/1.1\r\nHost: h\r\n\r\nGET /fixed HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n", "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n", "Content-Length: 4\r\n",
        "\r\n\r\nabcd"},
       {}},
      {"a source that fails",
       "GET /fail HTTP/1.1\r\nHost: h\r\n\r\nGET /fixed HTTP/1.1\r\nHost: h\r\n\r\n",
       {"2\r\nab\r\n2\r\ncd\r\n"},
       {"0\r\n\r\n", "Content-Length: 4"}},
      {"a source of a known length that fails after its first pieces",
       "GET /fail-fixed HTTP/1.1\r\nHost: h\r\n\r\nGET /fixed HTTP/1.1\r\nHost: h\r\n\r\n",
       {"Content-Length: 6\r\n", "\r\n\r\nabcd"},
       {"Content-Length: 4"}},
      {"fewer bytes than announced",
       "GET /short HTTP/1.1\r\nHost: h\r\n\r\nGET /fixed HTTP/1.1\r\nHost: h\r\n\r\n",
       {"Content-Length: 10\r\n", "\r\n\r\nabcd"},
       {"Content-Length: 4"}},
      {"HTTP/1.0 without a length ends with the connection",
       "GET /chunked HTTP/1.0\r\nHost: h\r\n\r\n",
       {"HTTP/1.0 200", "\r\n\r\nabcd"},
       {"chunked"}},
  };
  for (const bool own_thread : kBodyPlaces) {
    SCOPED_TRACE(body_place(own_thread));
    ServerCore server(streaming_handler(own_thread));
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      int fd = connect_to(server.port());
      ASSERT_EQ(::write(fd, row.request.data(), row.request.size()),
                static_cast<ssize_t>(row.request.size()));
      auto answer = read_all(fd);
      ::close(fd);
      for (const auto& part : row.present)
        EXPECT_NE(answer.find(part), std::string::npos) << part << "\n" << answer;
      for (const auto& part : row.absent)
        EXPECT_EQ(answer.find(part), std::string::npos) << part << "\n" << answer;
    }
  }
}

TEST(WebRouter, StreamedPiecesGoBackToTheirSourceOnceWritten) {
  struct Returned {
    std::mutex mutex;
    std::vector<std::string> pieces;
  };
  for (const bool own_thread : kBodyPlaces) {
    SCOPED_TRACE(body_place(own_thread));
    auto returned = std::make_shared<Returned>();
    ServerCore server([returned, own_thread](ServerRequest) -> Task<ServerResponse> {
      ServerResponse r;
      place_body(r, own_thread);
      r.body_length = 4;
      auto next = std::make_shared<int>(0);
      r.body_source = [next]() -> Task<Result<std::optional<std::string>>> {
        const char* pieces[] = {"ab", "cd"};
        if (*next < 2) co_return std::optional<std::string>(pieces[(*next)++]);
        co_return std::optional<std::string>();
      };
      r.body_recycle = [returned](std::string used) {
        std::lock_guard lock(returned->mutex);
        returned->pieces.push_back(std::move(used));
      };
      co_return r;
    });
    int fd = connect_to(server.port());
    const std::string request = "GET /s HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    auto answer = read_all(fd);
    ::close(fd);
    EXPECT_TRUE(answer.ends_with("\r\n\r\nabcd")) << answer;
    // Each piece comes back after its write, before the connection closes.
    std::lock_guard lock(returned->mutex);
    EXPECT_EQ(returned->pieces, (std::vector<std::string>{"ab", "cd"}));
  }
}

// An answer a route defers to its body's thread (answer_there): made there, then written there as it comes,
// whether it streams, is a plain answer or fails to be made; a HEAD request has it made on the strand. The
// connection serves its next request afterwards.
TEST(WebRouter, AnAnswerMadeOnItsBodysThreadIsMadeAndWrittenThere) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> made;    // path, where the answer was made
    std::vector<std::pair<std::string, std::thread::id>> pieces;  // path, where a piece was taken
  };
  auto seen = std::make_shared<Seen>();
  ServerCore server([seen](ServerRequest request) -> Task<ServerResponse> {
    ServerResponse deferred;
    deferred.body_executor = async::Runtime::current().connection_executor();
    deferred.answer_there = [seen, path = request.path]() -> Task<ServerResponse> {
      {
        std::lock_guard lock(seen->mutex);
        seen->made.emplace_back(path, std::this_thread::get_id());
      }
      if (path == "/throws") throw std::runtime_error("not made");
      ServerResponse r;
      if (path == "/plain") {
        r.status = 422;
        r.body = "refused";
        co_return r;
      }
      auto next = std::make_shared<int>(0);
      r.body_source = [seen, path, next]() -> Task<Result<std::optional<std::string>>> {
        {
          std::lock_guard lock(seen->mutex);
          seen->pieces.emplace_back(path, std::this_thread::get_id());
        }
        const char* pieces[] = {"ab", "cd"};
        if (*next < 2) co_return std::optional<std::string>(pieces[(*next)++]);
        co_return std::optional<std::string>();
      };
      co_return r;
    };
    co_return deferred;
  });
  int fd = connect_to(server.port());
  const std::string requests =
      "GET /stream HTTP/1.1\r\nHost: h\r\n\r\nGET /plain HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /throws HTTP/1.1\r\nHost: h\r\n\r\nHEAD /head HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  auto answer = read_all(fd);
  ::close(fd);
  const std::string expected[] = {"Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n",
                                  "HTTP/1.1 422 Unprocessable Entity\r\n", "\r\n\r\nrefused",
                                  "HTTP/1.1 500 Internal Server Error\r\n"};
  std::size_t at = 0;
  for (const auto& part : expected) {
    const auto found = answer.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << answer;
    at = found + part.size();
  }
  EXPECT_EQ(count_of(answer, "HTTP/1.1 200 OK"), 3u) << answer;
  EXPECT_TRUE(answer.ends_with("0\r\n\r\n")) << answer;

  std::lock_guard lock(seen->mutex);
  ASSERT_EQ(seen->made.size(), 5u);
  std::map<std::string, std::thread::id> made(seen->made.begin(), seen->made.end());
  // Every piece of a streamed answer is taken where the answer was made.
  for (const auto& [path, where] : seen->pieces) {
    if (path == "/head") continue;
    EXPECT_EQ(where, made.at(path)) << path;
  }
  EXPECT_EQ(seen->pieces.size(), 6u);  // three pieces (two and the end) of /stream and of /last
}

// Pieces far larger than the socket takes at once, to a reader that starts late: each is written partly at
// once and the rest when the socket drains, and the body arrives whole and in order. Moved to a thread of
// its own, every piece is taken there, and the connection serves its next request once the body is out.
TEST(WebRouter, LargeStreamedPiecesArriveWholeAndInOrderPastAFullSocket) {
  constexpr std::size_t kPiece = 1u << 20;
  constexpr int kPieces = 12;
  struct Threads {
    std::mutex mutex;
    std::set<std::thread::id> handler, source;
  };
  for (const bool own_thread : kBodyPlaces) {
    SCOPED_TRACE(body_place(own_thread));
    auto threads = std::make_shared<Threads>();
    ServerCore server([own_thread, threads](ServerRequest request) -> Task<ServerResponse> {
      ServerResponse r;
      if (request.path == "/after") {
        r.body = "after";
        co_return r;
      }
      {
        std::lock_guard lock(threads->mutex);
        threads->handler.insert(std::this_thread::get_id());
      }
      place_body(r, own_thread);
      r.body_length = kPiece * kPieces;
      auto next = std::make_shared<int>(0);
      r.body_source = [next, threads]() -> Task<Result<std::optional<std::string>>> {
        {
          std::lock_guard lock(threads->mutex);
          threads->source.insert(std::this_thread::get_id());
        }
        if (*next == kPieces) co_return std::optional<std::string>();
        std::string piece(kPiece, static_cast<char>('a' + *next));
        ++*next;
        co_return std::optional<std::string>(std::move(piece));
      };
      co_return r;
    });
    int fd = connect_to(server.port());
    const std::string request =
        "GET /big HTTP/1.1\r\nHost: h\r\n\r\nGET /after HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server's socket fills meanwhile
    auto answer = read_all(fd);
    ::close(fd);
    const auto body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    const std::string_view body = std::string_view(answer).substr(body_at + 4, kPiece * kPieces);
    ASSERT_EQ(body.size(), kPiece * kPieces);
    for (int i = 0; i < kPieces; ++i) {
      const auto piece = body.substr(i * kPiece, kPiece);
      EXPECT_EQ(piece.find_first_not_of(static_cast<char>('a' + i)), std::string_view::npos) << "piece " << i;
    }
    EXPECT_TRUE(answer.ends_with("\r\n\r\nafter"))
        << answer.substr(answer.size() - std::min<std::size_t>(200, answer.size()));
    if (own_thread) {
      std::lock_guard lock(threads->mutex);
      ASSERT_EQ(threads->source.size(), 1u);
      EXPECT_EQ(threads->handler.count(*threads->source.begin()), 0u);
    }
  }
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

// ---- what a hostile client meets ----

using test::RawSocket;
constexpr auto kDeadline = std::chrono::milliseconds(20'000);

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Requests the server refuses itself are answered before the connection closes; the forms it accepts reach
// the handler.
TEST(ConnectionLimits, HeadsAreAnsweredForWhatIsWrongWithThem) {
  ServerCore server(echo_handler());
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  const Case cases[] = {
      {"oversized head", "GET / HTTP/1.1\r\nHost: h\r\nX-Fill: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"field without a colon", "GET / HTTP/1.1\r\nHost: h\r\nBroken field\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"not a request line", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request"},
      {"absolute form", "GET http://evil.example/api/v1/bootstrap HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"authority form", "CONNECT evil.example:443 HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"origin form", "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"two hosts", "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two origins",
       "GET /a HTTP/1.1\r\nHost: h\r\nOrigin: http://127.0.0.1\r\norigin: http://evil.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"folded line", "GET /a HTTP/1.1\r\nHost: h\r\nX-Note: one\r\n two\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket client(server.port());
    ASSERT_TRUE(client.connected());
    (void)client.send(c.bytes);
    auto answer = client.read_until_closed(kDeadline);
    EXPECT_EQ(status_line(answer), c.status) << answer;
    EXPECT_EQ(answer.find("GET /api"), std::string::npos) << "the handler saw the absolute form";
  }
}

// One Host and one Origin: a second of either is refused, in any letter case; a folded line reads as one
// value joined by a space, never as a field of its own.
TEST(ConnectionLimits, OneHostOneOriginAndNoFoldedFields) {
  const auto refusal = [](const std::string& head) {
    auto parsed = parse_request_head(head);
    return parsed.refusal ? parsed.refusal->text : std::string();
  };
  EXPECT_EQ(refusal("GET / HTTP/1.1\r\nHost: a\r\nHOST: b\r\n\r\n"), "duplicate Host header");
  EXPECT_EQ(refusal("GET / HTTP/1.1\r\nHost: a\r\nOrigin: http://a\r\nX: 1\r\nOrigin: http://a\r\n\r\n"),
            "duplicate Origin header");
  EXPECT_EQ(refusal("GET / HTTP/1.1\r\nHost: a\r\nOrigin: http://a\r\n\r\n"), "");
  auto folded =
      parse_request_head("GET / HTTP/1.1\r\nHost: a\r\nX-Note: one\r\n\ttwo\r\n  Origin: http://b\r\n\r\n");
  ASSERT_TRUE(folded.request);
  EXPECT_EQ(folded.request->headers.get("x-note").value_or(""), "one two Origin: http://b");
  EXPECT_FALSE(folded.request->headers.contains("origin"));
}

// A head sent a byte at a time, a connection that sends nothing and a keep-alive connection left idle are
// all closed by the server, while a well-behaved request is answered meanwhile.
TEST(ConnectionLimits, SlowHeadsAndIdleConnectionsAreClosed) {
  HttpServerOptions options;
  options.head_timeout = 300ms;
  options.idle_timeout = 300ms;
  ServerCore server(echo_handler(), options);

  RawSocket silent(server.port());
  RawSocket trickle(server.port());
  RawSocket kept(server.port());
  ASSERT_TRUE(silent.connected() && trickle.connected() && kept.connected());
  ASSERT_TRUE(kept.send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto first = kept.read_some(kDeadline);
  ASSERT_TRUE(first);
  EXPECT_EQ(status_line(*first), "HTTP/1.1 200 OK");

  // One byte of a never-ending head at a time, until the server hangs up.
  const std::string head = "GET /slow HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(10'000, 'p');
  bool trickle_closed = false;
  for (std::size_t i = 0; i < head.size() && !trickle_closed; ++i) {
    if (!trickle.send(head.substr(i, 1))) trickle_closed = true;
    auto chunk = trickle.read_some(50ms);  // the pace of the slow client, not a wait for the server
    if (chunk && chunk->empty()) trickle_closed = true;
  }
  EXPECT_TRUE(trickle_closed || trickle.closed_within(kDeadline));

  RawSocket fresh(server.port());
  ASSERT_TRUE(fresh.send("GET /meanwhile HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(fresh.read_until_closed(kDeadline).find("GET /meanwhile"), std::string::npos);

  EXPECT_TRUE(silent.closed_within(kDeadline));
  EXPECT_TRUE(kept.closed_within(kDeadline));
}

// A streamed body whose reader stops taking it: the piece waiting for the socket ends at the write limit and
// the connection with it, so the source is let go (a transfer behind it would be stopped) instead of being
// held for as long as the peer stays connected.
// 256 pieces of 1 MiB, far more than the two sockets' buffers hold, whose source fulfils `released` when the
// server lets it go with the answer.
constexpr std::size_t kBigPiece = 1u << 20;
constexpr int kBigPieces = 256;
HttpHandler big_body_answer(std::shared_ptr<std::promise<void>> released, bool own_thread) {
  return [released, own_thread](ServerRequest) -> Task<ServerResponse> {
    struct Release {
      explicit Release(std::shared_ptr<std::promise<void>> p) : promise(std::move(p)) {}
      ~Release() { promise->set_value(); }
      std::shared_ptr<std::promise<void>> promise;
    };
    ServerResponse r;
    place_body(r, own_thread);
    r.body_length = kBigPiece * kBigPieces;
    auto next = std::make_shared<int>(0);
    auto release = std::make_shared<Release>(released);
    r.body_source = [next, release]() -> Task<Result<std::optional<std::string>>> {
      if (*next == kBigPieces) co_return std::optional<std::string>();
      ++*next;
      co_return std::optional<std::string>(std::string(kBigPiece, 'x'));
    };
    co_return r;
  };
}

TEST(ConnectionLimits, AStreamedBodyThatIsNoLongerReadEndsAtTheWriteLimit) {
  HttpServerOptions options;
  options.write_timeout = 300ms;
  for (const bool own_thread : kBodyPlaces) {
    SCOPED_TRACE(body_place(own_thread));
    auto released = std::make_shared<std::promise<void>>();
    auto released_seen = released->get_future();
    ServerCore server(big_body_answer(released, own_thread), options);
    RawSocket reader(server.port(), 64 * 1024);
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(reader.read_head(kDeadline));
    // Nothing more is read: the server's write waits until its limit.
    ASSERT_EQ(released_seen.wait_for(kDeadline), std::future_status::ready);
    const std::string rest = reader.read_until_closed(kDeadline);
    EXPECT_LT(rest.size(), kBigPiece * kBigPieces);
  }
}

// A reader that goes away in the middle of a large body: the write fails, the pieces taken ahead are
// dropped and the source, with whatever it holds, goes with the answer.
TEST(ConnectionLimits, AStreamedBodyWhoseReaderLeavesMidwayLetsItsSourceGo) {
  for (const bool own_thread : kBodyPlaces) {
    SCOPED_TRACE(body_place(own_thread));
    auto released = std::make_shared<std::promise<void>>();
    auto released_seen = released->get_future();
    ServerCore server(big_body_answer(released, own_thread));
    {
      RawSocket reader(server.port(), 64 * 1024);
      ASSERT_TRUE(reader.connected());
      ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
      ASSERT_TRUE(reader.read_head(kDeadline));
      ASSERT_TRUE(reader.read_some(kDeadline));
      // Unread bytes make the close a reset: the server's next write fails at once.
    }
    EXPECT_EQ(released_seen.wait_for(kDeadline), std::future_status::ready);
  }
}

// Connections in the middle of an exchange hold their places: one beyond the cap gets 503. One that only
// waits for its next request gives its place to a newcomer instead, so that idle connections, however many,
// never leave a request unanswered.
TEST(ConnectionLimits, ConnectionsBeyondTheCapAre503UnlessOneWaitsIdle) {
  auto entered = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<async::Notify>();
  auto went_in = std::make_shared<async::Notify>();
  HttpServerOptions options;
  options.max_connections = 2;
  ServerCore server(
      [entered, release, went_in](ServerRequest request) -> Task<ServerResponse> {
        ServerResponse r;
        r.body = request.path;
        if (request.path == "/hold") {
          entered->fetch_add(1);
          went_in->notify_one();
          co_await release->notified();
          release->notify_one();  // the other one's turn
        }
        co_return r;
      },
      options);
  RawSocket one(server.port());
  RawSocket two(server.port());
  ASSERT_TRUE(one.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(two.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  while (entered->load() < 2) async::block_on(server.runtime().executor(), went_in->notified());
  RawSocket third(server.port());
  (void)third.send("GET /three HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(status_line(third.read_until_closed(kDeadline)), "HTTP/1.1 503 Service Unavailable");

  // Both answered and kept alive: idle now, each gives its place to a newcomer.
  release->notify_one();
  ASSERT_TRUE(one.read_some(kDeadline));
  ASSERT_TRUE(two.read_some(kDeadline));
  for (const char* path : {"/again", "/and-again"}) {
    RawSocket newcomer(server.port());
    ASSERT_TRUE(newcomer.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    const auto answer = newcomer.read_until_closed(kDeadline);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << path;
    EXPECT_TRUE(answer.ends_with(path)) << answer;
  }
  // The first newcomer found every place taken: one of the idle two made room (which one is the server's
  // choice).
  pollfd both[2] = {{one.fd(), POLLIN, 0}, {two.fd(), POLLIN, 0}};
  ASSERT_GT(::poll(both, 2, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 0)
      << "both idle connections kept their places";
  RawSocket& closed = (both[0].revents & POLLIN) != 0 ? one : two;
  EXPECT_EQ(closed.read_some(kDeadline), std::optional<std::string>(""));
}

// A plain answer of a GET goes out in one write with a head rendered by the server itself, a HEAD answer
// through the general writer: both heads must be the same bytes, whatever the status, fields, version and
// keep-alive, and the answers the rendering leaves to the general writer (a repeated field, a value with
// blanks around it, no length) come out as before.
TEST(ConnectionThreads, AnswersWrittenAtOnceHaveTheGeneralWritersHead) {
  ServerCore server([](ServerRequest request) -> Task<ServerResponse> {
    ServerResponse r;
    r.body = "body of " + request.path;
    if (request.path == "/plain") {
      r.headers.set("content-type", "application/json");
      r.headers.set("Access-Control-Allow-Origin", "http://127.0.0.1:5173");
      r.headers.set("vary", "origin");
    } else if (request.path == "/created") {
      r.status = 201;
      r.headers.set("location", "/created/1");
    } else if (request.path == "/unknown") {
      r.status = 299;
    } else if (request.path == "/missing") {
      r.status = 404;
      r.body.clear();
    } else if (request.path == "/repeated") {
      r.headers.add("set-cookie", "a=1");
      r.headers.add("x-other", "between");
      r.headers.add("Set-Cookie", "b=2");
    } else if (request.path == "/blanks") {
      r.headers.set("x-padded", " padded\t");
    }
    co_return r;
  });
  auto exchange = [&](const std::string& method, const std::string& path, const std::string& version,
                      const std::string& connection) {
    int fd = connect_to(server.port());
    std::string request = method + " " + path + " " + version + "\r\nHost: h\r\n" + connection + "\r\n";
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::shutdown(fd, SHUT_WR);
    auto answer = read_all(fd);
    ::close(fd);
    return answer;
  };
  const std::vector<std::pair<std::string, std::string>> versions{{"HTTP/1.1", ""},
                                                                  {"HTTP/1.1", "Connection: close\r\n"},
                                                                  {"HTTP/1.0", ""},
                                                                  {"HTTP/1.0", "Connection: keep-alive\r\n"}};
  for (const std::string path : {"/plain", "/created", "/unknown", "/missing", "/repeated", "/blanks"}) {
    for (const auto& [version, connection] : versions) {
      SCOPED_TRACE(path + " " + version + " " + connection);
      const auto got = exchange("GET", path, version, connection);
      const auto head = exchange("HEAD", path, version, connection);
      const auto end = got.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << got;
      EXPECT_EQ(got.substr(0, end + 4), head);
      EXPECT_EQ(got.substr(end + 4), path == "/missing" ? "" : "body of " + path);
    }
  }
}

// An upgrade handler that reads until the socket ends, and counts what it got.
HttpHandler reading_socket_handler(std::size_t max_message, std::shared_ptr<std::atomic<int>> messages) {
  return [max_message, messages](ServerRequest) -> Task<ServerResponse> {
    ServerResponse r;
    r.status = 101;
    r.max_ws_message_bytes = max_message;
    r.on_upgrade = [messages](ServerWebSocket ws) -> Task<void> {
      for (;;) {
        auto m = co_await ws.read();
        if (!m || m->kind == ServerWebSocket::Kind::close) co_return;
        messages->fetch_add(1);
      }
    };
    co_return r;
  };
}

TEST(WsInputBound, MessagesOverTheSocketLimitCloseWith1009) {
  auto messages = std::make_shared<std::atomic<int>>(0);
  ServerCore server(reading_socket_handler(4096, messages));
  struct Case {
    std::uint64_t length;
    bool closes;
  };
  for (const Case c : {Case{4096, false}, Case{4097, true}, Case{60ull * 1024 * 1024, true}}) {
    SCOPED_TRACE(c.length);
    RawSocket client(server.port());
    ASSERT_TRUE(client.send(test::websocket_upgrade_request("/ws", "h")));
    auto head = client.read_some(kDeadline);
    ASSERT_TRUE(head);
    ASSERT_EQ(status_line(*head), "HTTP/1.1 101 Switching Protocols");
    // The frame's head announces the whole size; the payload follows only as far as the server reads it.
    (void)client.send(test::websocket_frame_head(0x1, c.length));
    const std::string chunk(64 * 1024, 'x');
    for (std::uint64_t sent = 0; sent < std::min<std::uint64_t>(c.length, 4 * 1024 * 1024); sent += chunk.size())
      if (!client.send(chunk.substr(0, std::min<std::uint64_t>(chunk.size(), c.length - sent)))) break;
    if (!c.closes) {
      (void)client.send(test::websocket_frame_head(0x8, 2) + std::string("\x03\xe8", 2));
      client.read_until_closed(kDeadline);
      continue;
    }
    EXPECT_EQ(test::websocket_close_code(client.read_until_closed(kDeadline)), 1009);
  }
  EXPECT_EQ(messages->load(), 1);
}

TEST(WsInputBound, UpgradesBeyondTheBudgetAre503) {
  HttpServerOptions options;
  options.ws_input_budget_bytes = 2 * 4096;
  auto messages = std::make_shared<std::atomic<int>>(0);
  ServerCore server(reading_socket_handler(4096, messages), options);
  std::vector<RawSocket> open;
  for (int i = 0; i < 2; ++i) {
    open.emplace_back(server.port());
    ASSERT_TRUE(open.back().send(test::websocket_upgrade_request("/ws", "h")));
    auto head = open.back().read_some(kDeadline);
    ASSERT_TRUE(head);
    EXPECT_EQ(status_line(*head), "HTTP/1.1 101 Switching Protocols");
  }
  RawSocket third(server.port());
  ASSERT_TRUE(third.send(test::websocket_upgrade_request("/ws", "h")));
  EXPECT_EQ(status_line(third.read_until_closed(kDeadline)), "HTTP/1.1 503 Service Unavailable");

  // A socket that ends gives its share back.
  (void)open.front().send(test::websocket_frame_head(0x8, 2) + std::string("\x03\xe8", 2));
  open.front().read_until_closed(kDeadline);
  open.erase(open.begin());
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    RawSocket again(server.port());
    (void)again.send(test::websocket_upgrade_request("/ws", "h"));
    head = status_line(again.read_some(kDeadline).value_or(""));
    if (head == "HTTP/1.1 101 Switching Protocols") break;
  }
  EXPECT_EQ(head, "HTTP/1.1 101 Switching Protocols");
}

// ---- a peer that has closed, connections that never finish their request ----

// The paths a handler was asked for, and an answer for each.
struct SeenPaths {
  std::mutex mutex;
  std::vector<std::string> paths;
  HttpHandler handler() {
    return [this](ServerRequest request) -> Task<ServerResponse> {
      {
        std::lock_guard lock(mutex);
        paths.push_back(request.path);
      }
      ServerResponse r;
      r.body = request.path;
      co_return r;
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return paths;
  }
};

// Peers that send their request and close at once, before the server (busy elsewhere) gets to them: their
// sockets linger as root's, whoever made them, so their requests are refused; the one of a live peer
// accepted after them is served.
TEST(LoopbackPeerClosed, ARequestWhosePeerClosedBeforeTheLookupIsNotServed) {
  ASSERT_EQ(::geteuid(), 0u) << "connecting from another account needs root (as CI runs)";
  async::Runtime runtime{async::Runtime::Options{2, 1}};
  runtime.start();
  auto listener = TcpListener::bind(runtime.executor(), "127.0.0.1", 0, 128);
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->port();

  // Queued before the server accepts anything: the other account's peer is gone by then, and so is this
  // account's first one.
  const std::string save = "POST /save-as HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}";
  test::OtherAccountClient other(port, save, 60s, true);
  ASSERT_EQ(other.finish(60s).step, "");
  {
    RawSocket own_closed(port);
    ASSERT_TRUE(own_closed.send("GET /own-closed HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  // A live peer that has shut its sending side once its request is out still holds its socket: served.
  RawSocket live(port);
  ASSERT_TRUE(live.send("GET /live HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ::shutdown(live.fd(), SHUT_WR);

  SeenPaths seen;
  auto stop = std::make_shared<async::Notify>();
  HttpServerOptions options;
  options.own_account_peers_only = true;
  auto task =
      async::spawn(runtime.executor(),
                   [l = std::move(*listener), h = seen.handler(), options, stop]() mutable -> Task<void> {
                     auto signal = [stop]() -> Task<void> { co_await stop->notified(); };
                     (void)co_await serve_http(std::move(l), h, signal, options);
                   });
  // Accepted in the order they came: once the live one is answered, the two before it were decided.
  const std::string answer = live.read_until_closed(kDeadline);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(seen.taken(), std::vector<std::string>{"/live"});
  stop->notify_one();
  (void)async::block_on(runtime.executor(), task.join());
}

// A body that is awaited, its head seen to be read by its 100 Continue: every byte it sent has been read.
RawSocket awaited_body(std::uint16_t port) {
  RawSocket s(port);
  EXPECT_TRUE(
      s.send("POST /upload HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n"));
  auto cont = s.read_head(kDeadline);
  EXPECT_TRUE(cont && cont->starts_with("HTTP/1.1 100")) << cont.value_or("<nothing>");
  return s;
}

// A body that trickles: ten bytes after its 100 Continue.
RawSocket trickled_body(std::uint16_t port) {
  RawSocket s = awaited_body(port);
  EXPECT_TRUE(s.send(std::string(10, 'b')));
  return s;
}

constexpr const char* kHealth = "GET /api/health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

// Every place taken by peers that never finish their request (a head of one byte, a whole head with a body
// that trickles) and by requests in the handler: a newcomer with a whole request takes the place of an
// unfinished one, the oldest first, and a request that has arrived whole keeps its place.
TEST(SlowClientEviction, UnfinishedRequestsGiveTheirPlacesAndWholeOnesKeepThem) {
  auto release = std::make_shared<async::Notify>();
  auto held = std::make_shared<std::atomic<int>>(0);
  auto went_in = std::make_shared<async::Notify>();
  HttpServerOptions options;
  options.max_connections = 6;
  ServerCore server(
      [release, held, went_in](ServerRequest request) -> Task<ServerResponse> {
        ServerResponse r;
        r.body = request.path;
        if (request.path == "/hold") {
          held->fetch_add(1);
          went_in->notify_one();
          co_await release->notified();
          release->notify_one();
        }
        co_return r;
      },
      options);
  RawSocket hold_one(server.port()), hold_two(server.port());
  ASSERT_TRUE(hold_one.send("GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(hold_two.send("GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  while (held->load() < 2) async::block_on(server.runtime().executor(), went_in->notified());

  // The heads of one byte are known accepted once the tricklers after them are: the server accepts in order.
  std::vector<RawSocket> slow;
  for (int i = 0; i < 2; ++i) {
    slow.emplace_back(server.port());
    ASSERT_TRUE(slow.back().send("G"));
  }
  for (int i = 0; i < 2; ++i) slow.push_back(trickled_body(server.port()));

  for (std::size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(i);
    RawSocket health(server.port());
    ASSERT_TRUE(health.send(kHealth));
    EXPECT_EQ(status_line(health.read_until_closed(kDeadline)), "HTTP/1.1 200 OK");
    // The first newcomer found every place taken: an unfinished request of one byte made room. Which of
    // the two sent microseconds apart counts as older is the order the server read them in, which a busy
    // machine may turn round.
    if (i == 0) {
      const auto deadline = std::chrono::steady_clock::now() + kDeadline;
      bool made_room = false;
      while (!made_room && std::chrono::steady_clock::now() < deadline)
        made_room = slow[0].closed_within(std::chrono::milliseconds(50)) ||
                    slow[1].closed_within(std::chrono::milliseconds(50));
      EXPECT_TRUE(made_room) << "a head of one byte kept its place";
    }
  }
  release->notify_one();
  EXPECT_EQ(status_line(hold_one.read_until_closed(kDeadline)), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(hold_two.read_until_closed(kDeadline)), "HTTP/1.1 200 OK");
}

// A peer that has connected but not yet sent its request came after the last byte of the slow ones before
// it: the connections that come after it take the older ones' places, not its own.
TEST(SlowClientEviction, ANewcomerOutlastsTheOlderSlowPeers) {
  HttpServerOptions options;
  options.max_connections = 4;
  ServerCore server(echo_handler(), options);
  std::vector<RawSocket> older;
  for (int i = 0; i < 4; ++i) older.push_back(awaited_body(server.port()));
  RawSocket patient(server.port());  // takes the place of the oldest
  std::vector<RawSocket> after;
  for (int i = 0; i < 3; ++i) after.push_back(trickled_body(server.port()));
  for (auto& s : older) EXPECT_TRUE(s.closed_within(kDeadline)) << "an older trickled body kept its place";
  ASSERT_TRUE(patient.send(kHealth));
  EXPECT_EQ(status_line(patient.read_until_closed(kDeadline)), "HTTP/1.1 200 OK");
}

// As many slow peers as the server has places and more: 4,300 connections at the default cap, each with
// one byte of a head or a trickled body and none timed out meanwhile, and health requests are still
// answered.
TEST(SlowClientEviction, FourThousandThreeHundredSlowPeersLeaveHealthAnswered) {
  HttpServerOptions options;
  options.head_timeout = std::chrono::minutes(10);
  options.body_timeout = std::chrono::minutes(10);
  ServerCore server(echo_handler(), options, 4096);
  std::vector<RawSocket> slow;
  slow.reserve(4300);
  for (int i = 0; i < 4300; ++i) {
    slow.emplace_back(server.port());
    ASSERT_TRUE(slow.back().connected()) << i;
    ASSERT_TRUE(slow.back().send(i % 2 == 0 ? std::string("G")
                                            : std::string("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: "
                                                          "1000\r\n\r\nxx")))
        << i;
  }
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    RawSocket health(server.port());
    ASSERT_TRUE(health.send(kHealth));
    EXPECT_EQ(status_line(health.read_until_closed(kDeadline)), "HTTP/1.1 200 OK");
  }
}

// ---- a request whose bytes keep arriving, under a flood of stalled peers ----

// Peers that each send one byte of a head and stall, reconnecting as soon as the server closes them: more
// of them than the server has places, so every newcomer, theirs or the user's, takes someone's place.
class ReconnectingFlood {
 public:
  ReconnectingFlood(std::uint16_t port, std::size_t peers) {
    for (int t = 0; t < 2; ++t)
      threads_.emplace_back([this, port, peers] { run(port, peers / 2); });
  }
  ~ReconnectingFlood() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::size_t reconnects() const { return reconnects_.load(); }

 private:
  void run(std::uint16_t port, std::size_t peers) {
    std::vector<RawSocket> open;
    open.reserve(peers);
    for (std::size_t i = 0; i < peers && !stop_; ++i) {
      open.emplace_back(port);
      (void)open.back().send("G");
    }
    std::vector<pollfd> fds(open.size());
    while (!stop_) {
      for (std::size_t i = 0; i < open.size(); ++i) fds[i] = {open[i].fd(), POLLIN, 0};
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < open.size() && !stop_; ++i) {
        if (fds[i].revents == 0) continue;
        char byte;
        if (::recv(open[i].fd(), &byte, 1, MSG_DONTWAIT) > 0) continue;  // an answer (a 503): wait for the close
        open[i] = RawSocket(port);
        (void)open[i].send("G");
        reconnects_.fetch_add(1);
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reconnects_{0};
  std::vector<std::thread> threads_;
};

// The user's upload arrives piece by piece while more stalled peers than there are places reconnect as fast
// as they are closed: the upload is never the one given up (the peers, stalled after their first byte, give
// their places to each other), and health requests sent meanwhile are answered.
TEST(ProgressingRequestKept, AnUploadWhoseBytesKeepArrivingOutlastsAReconnectingFlood) {
  constexpr std::size_t kPlaces = 512;
  constexpr std::size_t kPiece = 2048;
  constexpr std::size_t kPieces = 1000;
  HttpServerOptions options;
  options.max_connections = kPlaces;
  options.head_timeout = std::chrono::minutes(10);
  options.body_timeout = std::chrono::minutes(10);
  ServerCore server(echo_handler(), options, 4096);

  RawSocket upload(server.port());
  ASSERT_TRUE(upload.send("POST /upload HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(kPiece * kPieces) + "\r\n\r\n"));
  ReconnectingFlood flood(server.port(), kPlaces + kPlaces / 2);
  for (std::size_t i = 0; i < kPieces; ++i) {
    ASSERT_TRUE(upload.send(std::string(kPiece, 'u'))) << "the upload was cut off after piece " << i;
    std::this_thread::sleep_for(1ms);  // a slow link: bytes keep arriving, never all at once
    if (i % 250 == 125) {
      RawSocket health(server.port());
      ASSERT_TRUE(health.send(kHealth));
      EXPECT_EQ(status_line(health.read_until_closed(kDeadline)), "HTTP/1.1 200 OK") << "after piece " << i;
    }
  }
  // The flood took every place and turned them over while the upload went on.
  EXPECT_GT(flood.reconnects(), 2 * kPlaces) << "the flood never filled the server";
  const std::string answer = upload.read_until_closed(kDeadline);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("POST /upload q=<none> body=" + std::to_string(kPiece * kPieces)), std::string::npos)
      << answer.substr(0, 200);
}

// When every place is taken, the one given up is a connection that waits for its next request, else among
// the requests that sent their first piece only the one longest without a byte; one whose request has
// arrived whole is never given up.
TEST(ProgressingRequestKept, TheConnectionLongestWithoutAByteGivesItsPlace) {
  struct Row {
    const char* name;
    int idle;          // keep-alive connections between requests (their answers read)
    int awaited;       // bodies awaited, oldest first (every byte they sent read)
    int first_closed;  // which of them (idle ones first, then awaited) a newcomer's request closes
  };
  const Row rows[] = {
      {"an idle connection goes before any request under way", 1, 3, 0},
      {"of the requests under way, the one longest without a byte", 0, 4, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpServerOptions options;
    options.max_connections = static_cast<std::size_t>(row.idle + row.awaited);
    ServerCore server(echo_handler(), options);
    std::vector<RawSocket> peers;
    for (int i = 0; i < row.idle; ++i) {
      peers.emplace_back(server.port());
      ASSERT_TRUE(peers.back().send("GET /k HTTP/1.1\r\nHost: h\r\n\r\n"));
      ASSERT_TRUE(peers.back().read_head(kDeadline));
    }
    for (int i = 0; i < row.awaited; ++i) peers.push_back(awaited_body(server.port()));
    RawSocket newcomer(server.port());
    ASSERT_TRUE(newcomer.send(kHealth));
    EXPECT_EQ(status_line(newcomer.read_until_closed(kDeadline)), "HTTP/1.1 200 OK");
    EXPECT_TRUE(peers[static_cast<std::size_t>(row.first_closed)].closed_within(kDeadline));
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (static_cast<int>(i) == row.first_closed) continue;
      EXPECT_FALSE(peers[i].closed_within(50ms)) << i;
    }
  }
}

}  // namespace
}  // namespace tarvo::net
