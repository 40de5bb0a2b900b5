// What a page may send on the event socket after the upgrade, as raw bytes on the wire: the server reads
// (and drops) frames of any shape as the event socket does, with its message limit, and never crashes or
// hangs; after each peer it still takes the next one. The server runs once per process on loopback, and
// each peer leaves no local port behind it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/async/block_on.h"
#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "net/http_server.h"

namespace {

using namespace tarvo;

class EventSocketServer {
 public:
  EventSocketServer() {
    runtime_.start();
    auto listener = net::TcpListener::bind(runtime_.executor(), "127.0.0.1", 0, 128);
    if (!listener) std::abort();
    port_ = listener->port();
    auto stop = stop_;
    net::HttpHandler handler = [](net::ServerRequest request) -> async::Task<net::ServerResponse> {
      net::ServerResponse r;
      if (auto refused = net::websocket_upgrade_rejection(request)) {
        r.status = refused->first;
        co_return r;
      }
      r.status = 101;
      r.headers.set("Sec-WebSocket-Protocol", "tarvo-web-v1");
      r.max_ws_message_bytes = 64 * 1024;
      r.on_upgrade = [](net::ServerWebSocket ws) -> async::Task<void> {
        for (;;) {
          auto m = co_await ws.read();
          if (!m || m->kind == net::ServerWebSocket::Kind::close) co_return;
        }
      };
      co_return r;
    };
    net::HttpServerOptions options;
    options.head_timeout = std::chrono::milliseconds(2000);
    task_ = async::spawn(runtime_.executor(),
                         [l = std::move(*listener), handler, options, stop]() mutable -> async::Task<void> {
                           auto signal = [stop]() -> async::Task<void> { co_await stop->notified(); };
                           (void)co_await net::serve_http(std::move(l), handler, signal, options);
                         });
  }
  ~EventSocketServer() {
    stop_->notify_one();
    (void)async::block_on(runtime_.executor(), task_.join());
  }
  std::uint16_t port() const { return port_; }

 private:
  async::Runtime runtime_{async::Runtime::Options{2, 1}};
  std::uint16_t port_ = 0;
  std::shared_ptr<async::Notify> stop_ = std::make_shared<async::Notify>();
  async::TaskHandle task_;
};

// Each peer ends first (it half-closes to tell the server its bytes are all there), so its end waits out
// TIME-WAIT: a run of an hour makes millions of peers, and from one address they would take every local
// port. Each comes from the next of the 16 million loopback addresses instead, its port chosen at connect.
int connect_to(std::uint16_t port) {
  static std::uint32_t next = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  const int late_port = 1;
  (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late_port, sizeof late_port);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = htonl(0x7F010001u + next++ % 0x00FEFFFEu);  // 127.1.0.1 onwards
  if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) std::abort();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // An interrupted connect goes on by itself: its outcome is read once the socket is writable.
    if (errno != EINTR) std::abort();
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, 10'000) < 0)
      if (errno != EINTR) std::abort();
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) std::abort();
  }
  return fd;
}

// Reads until `end` is seen, the peer closes or nothing comes for `ms`; what was read.
// The fuzzer's own timer signal interrupts waits now and then: an interrupted wait or read goes on.
std::string read_some(int fd, std::string_view end, int ms) {
  std::string got;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return got;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
    if (!end.empty() && got.find(end) != std::string::npos) return got;
  }
}

// Writes all of `bytes`; false once the server has gone.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static EventSocketServer server;
  const int fd = connect_to(server.port());
  const std::string handshake =
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Protocol: tarvo-web-v1\r\n\r\n";
  if (!send_all(fd, handshake)) std::abort();
  const auto asked = std::chrono::steady_clock::now();
  const std::string answer = read_some(fd, "\r\n\r\n", 10'000);
  if (answer.rfind("HTTP/1.1 101", 0) != 0) {  // the server took the previous peer and this one
    const int code = errno;
    std::fprintf(stderr, "the upgrade was answered after %lld ms (%s): %s\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - asked)
                                            .count()),
                 std::strerror(code), answer.c_str());
    std::abort();
  }
  (void)send_all(fd, std::string_view(reinterpret_cast<const char*>(data), size));
  ::shutdown(fd, SHUT_WR);
  // The server ends the connection (a Close, a protocol error or the end of the bytes) within its limits.
  (void)read_some(fd, "", 10'000);
  ::close(fd);
  return 0;
}
