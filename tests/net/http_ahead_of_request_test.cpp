// What a new connection's request line asks for before its request is admitted (ahead_of_request): a
// connection to a peer opened while the peer's account is checked and the request parsed, carried on the
// request and closed with nothing sent when the connection is refused or the handler does not take it; and
// a thread of its own that serves that one request and then closes the connection.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "net/download/connection_ahead.h"
#include "net/http_server.h"
#include "support/other_account.h"
#include "support/raw_socket.h"

namespace tarvo::net {
namespace {

using namespace std::chrono_literals;
using async::Task;
using test::RawSocket;

constexpr auto kLimit = 20s;

// A peer on loopback that accepts connections and keeps what each sent until it closed: the stand-in for
// the peer a route would ask, which must see no byte from a connection opened ahead and let go.
class QuietPeer {
 public:
  QuietPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) == 0)
      port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] { accept_all(); });
  }
  ~QuietPeer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : readers_) t.join();
    ::close(fd_);
  }
  QuietPeer(const QuietPeer&) = delete;
  QuietPeer& operator=(const QuietPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The bytes of each connection that has closed, once `count` have (within the limit); fewer otherwise.
  std::vector<std::string> closed(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (closed_.size() >= count || std::chrono::steady_clock::now() > until) return closed_;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  void accept_all() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      accepted_.fetch_add(1);
      readers_.emplace_back([this, c] {
        std::string got;
        char buffer[4096];
        timeval limit{static_cast<time_t>(kLimit.count()), 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        for (;;) {
          const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          got.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(c);
        std::lock_guard lock(mutex_);
        closed_.push_back(got);
      });
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> readers_;
  std::mutex mutex_;
  std::vector<std::string> closed_;
};

// Whether a connection to 127.0.0.1:`port` not yet accepted holds received bytes (the socket table's
// receive queue of an established socket at that local port), waited for up to the limit: a request sent
// before serving starts is then read by the admission's first read, however busy the machine.
bool request_waits_at(std::uint16_t port) {
  char local[16];
  std::snprintf(local, sizeof local, ":%04X", port);
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, here, there, state, queues;
      if (!(fields >> slot >> here >> there >> state >> queues)) continue;
      if (here.size() < 5 || here.substr(here.size() - 5) != local || state != "01") continue;
      if (std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) > 0) return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// What the handler saw of each request it served.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> paths;
  std::vector<bool> had_connection;
  std::vector<std::thread::id> threads;
};

// A server whose ahead_of_request opens a connection to `peer` for GET /download only (and, with `apart`,
// serves that request on `apart`), over a handler that notes what it saw and lets the connection go. It is
// bound at once and serves from start().
class AheadServer {
 public:
  AheadServer(async::Runtime& runtime, QuietPeer& peer, std::optional<async::Executor> apart,
              bool own_account_only) {
    auto listener = TcpListener::bind(runtime.executor(), "127.0.0.1", 0, 128);
    if (!listener) return;
    port_ = listener->port();
    HttpServerOptions options;
    options.own_account_peers_only = own_account_only;
    options.ahead_of_request = [url = peer.url(), apart](std::string_view method, std::string_view target) {
      AheadOfRequest ahead;
      if (method == "GET" && target.substr(0, target.find('?')) == "/download") {
        ahead.connection = ConnectionAhead::start(url);
        ahead.executor = apart;
      }
      return ahead;
    };
    auto seen = seen_;
    HttpHandler handler = [seen](ServerRequest request) -> Task<ServerResponse> {
      {
        std::lock_guard lock(seen->mutex);
        seen->paths.push_back(request.path);
        seen->had_connection.push_back(request.ahead.connection != nullptr);
        seen->threads.push_back(std::this_thread::get_id());
      }
      ServerResponse r;
      r.body = "served " + request.path;
      co_return r;
    };
    listener_.emplace(std::move(*listener));
    handler_ = std::move(handler);
    options_ = std::move(options);
    runtime_ = &runtime;
  }
  void start() {
    task_ = async::spawn(runtime_->executor(), [l = std::move(*listener_), handler = handler_, options = options_,
                                                stop = stop_]() mutable -> Task<void> {
      auto signal = [stop]() -> Task<void> { co_await stop->notified(); };
      (void)co_await serve_http(std::move(l), handler, signal, options);
    });
    executor_ = runtime_->executor();
  }
  ~AheadServer() {
    stop_->notify_one();
    if (executor_) (void)async::block_on(*executor_, task_.join());
  }
  std::uint16_t port() const { return port_; }
  std::shared_ptr<Seen> seen() const { return seen_; }

 private:
  std::uint16_t port_ = 0;
  std::optional<TcpListener> listener_;
  HttpHandler handler_;
  HttpServerOptions options_;
  async::Runtime* runtime_ = nullptr;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<async::Notify> stop_ = std::make_shared<async::Notify>();
  async::TaskHandle task_;
  std::optional<async::Executor> executor_;
};

std::string request_of(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
}

// Each road a request takes past its admission: served (the handler sees the connection its line asked
// for, or none), or refused as another account's. A connection opened ahead and not taken is closed, the
// peer having received nothing on it.
TEST(HttpAheadOfRequest, AConnectionOpenedAheadRidesOnTheRequestAndIsClosedUnusedWhenNotTaken) {
  ASSERT_EQ(::geteuid(), 0u) << "connecting from another account needs root (as CI runs)";
  struct Case {
    const char* name;
    std::string path;
    bool other_account;
    bool apart;                    // the route also asks for a thread of its own
    bool late_line;                // the request is sent a while after the connection was accepted
    std::size_t peer_connections;  // connections the peer saw opened (and closed with no byte)
    const char* status;
  };
  const Case cases[] = {
      {"own account, a route that asks ahead", "/download?x=1", false, false, false, 1, "HTTP/1.1 200 OK"},
      {"own account, a route that asks ahead and a thread", "/download", false, true, false, 1, "HTTP/1.1 200 OK"},
      {"own account, the request line after the admission", "/download", false, true, true, 1, "HTTP/1.1 200 OK"},
      {"own account, any other route", "/elsewhere", false, true, false, 0, "HTTP/1.1 200 OK"},
      {"another account, a route that asks ahead", "/download", true, false, false, 1, "HTTP/1.1 403 Forbidden"},
      {"another account, a route that asks ahead and a thread", "/download", true, true, false, 1,
       "HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    async::Runtime runtime{async::Runtime::Options{2, 1}};
    runtime.start();
    QuietPeer peer;
    std::optional<async::Executor> apart;
    if (c.apart) apart = runtime.connection_executor();
    AheadServer server(runtime, peer, apart, true);
    ASSERT_NE(server.port(), 0);
    std::string answer;
    if (c.other_account) {
      test::OtherAccountClient other(server.port(), request_of(c.path), kLimit);
      ASSERT_TRUE(request_waits_at(server.port()));
      server.start();
      const auto outcome = other.finish(kLimit);
      ASSERT_EQ(outcome.step, "");
      answer = outcome.answer;
    } else if (c.late_line) {
      // Whether the server admits it before the line comes or after, the line still opens the connection.
      server.start();
      RawSocket client(server.port());
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(client.send(request_of(c.path)));
      answer = client.read_until_closed(kLimit);
    } else {
      RawSocket client(server.port());
      ASSERT_TRUE(client.send(request_of(c.path)));
      ASSERT_TRUE(request_waits_at(server.port()));
      server.start();
      answer = client.read_until_closed(kLimit);
    }
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status);
    const auto closed = peer.closed(c.peer_connections);
    EXPECT_EQ(peer.accepted(), c.peer_connections);
    ASSERT_EQ(closed.size(), c.peer_connections);
    for (const std::string& bytes : closed) EXPECT_EQ(bytes, "") << "the peer was sent bytes it was never asked for";
    const auto seen = server.seen();
    std::lock_guard lock(seen->mutex);
    if (c.other_account) {
      EXPECT_TRUE(seen->paths.empty()) << "another account's request reached the handler";
    } else {
      ASSERT_EQ(seen->paths.size(), 1u);
      EXPECT_EQ(seen->had_connection[0], c.peer_connections == 1);
    }
  }
}

// A request its line gives a thread of its own is served on that thread, and its connection closes after
// the answer even where the client asked to keep it: the next request it sends is not served there.
TEST(HttpAheadOfRequest, ARequestServedOnAThreadOfItsOwnClosesItsConnectionAfterTheAnswer) {
  async::Runtime runtime{async::Runtime::Options{2, 1}};
  runtime.start();
  boost::asio::io_context apart(1);
  auto guard = boost::asio::make_work_guard(apart);
  std::thread apart_thread([&apart] { apart.run(); });
  {
    QuietPeer peer;
    AheadServer server(runtime, peer, async::Executor(apart.get_executor()), false);
    ASSERT_NE(server.port(), 0);
    RawSocket client(server.port());
    const std::string keep = "GET /download HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(client.send(keep + "GET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(request_waits_at(server.port()));
    server.start();
    const std::string answer = client.read_until_closed(kLimit);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("served /download"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("served /second"), std::string::npos);
    const auto seen = server.seen();
    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->paths, std::vector<std::string>{"/download"});
    EXPECT_EQ(seen->threads[0], apart_thread.get_id());
  }
  guard.reset();
  apart.stop();
  apart_thread.join();
}

}  // namespace
}  // namespace tarvo::net
