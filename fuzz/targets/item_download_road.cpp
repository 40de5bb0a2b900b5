// The item download's road from a cloud on this machine to the page, over real loopback sockets: the
// cloud's head read on the connection opened ahead (get_on_connection_ahead), the check of that head
// (answer_head_fault), and the relay of a kept answer's body from the cloud's socket to a page's
// (relay_socket_body). The input is the cloud's whole answer, after which the cloud ends its side.
// Properties: the exchange fails only for a malformed head or one the cloud's end cut short (never
// leaving the answer to be asked again); an answer other than a 2xx comes with its body whole; a relay
// that ends well gave the page the head it was given and then exactly the declared length of the input's
// body, byte for byte; a body that ends with the connection is read as it came; chunks are read to their
// end or fail, never giving more bytes than came. Redirects are not followed: every input stays here.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "net/download/answer_head.h"
#include "net/download/connection_ahead.h"
#include "net/download/http_ahead_exchange.h"
#include "net/http_client.h"
#include "net/download/socket_relay.h"

namespace {

constexpr std::uint64_t kLargestLength = (1ull << 53) - 1;
constexpr std::string_view kPageHead = "HTTP/1.1 200 OK\r\nContent-Length: n\r\n\r\n";

// A listening socket on a loopback port of its own.
int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0)
    std::abort();
  port = ntohs(at.sin_port);
  return fd;
}

// The cloud's and the page's listeners and the runtime the road runs on, made once (never destroyed: the
// runtime's threads outlive every input).
struct Road {
  Road() {
    runtime.start();
    cloud = listen_on_loopback(cloud_port);
    page = listen_on_loopback(page_port);
  }
  tarvo::async::Runtime runtime{tarvo::async::Runtime::Options{1, 1}};
  tarvo::net::HttpClient client{[] {
    tarvo::net::HttpClientOptions options;
    options.follow_redirects = false;
    return options;
  }()};
  int cloud = -1, page = -1;
  std::uint16_t cloud_port = 0, page_port = 0;
};

Road& road() {
  static auto* made = new Road;
  return *made;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_to_end(int fd) {
  std::string got;
  char buffer[4096];
  for (;;) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

void drain(int fd) {
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

// The body as the body reader gives it: its bytes, or none where it failed.
tarvo::async::Task<std::optional<std::string>> read_body(tarvo::net::HttpAheadAnswer* answer) {
  tarvo::net::HttpAheadBodyReader reader(*answer);
  std::string got;
  for (;;) {
    auto piece = co_await reader.next(std::chrono::seconds(10));
    if (!piece) co_return std::nullopt;
    if (!*piece) co_return got;
    got += **piece;
  }
}

tarvo::async::Task<boost::system::error_code> relay_to(int page_fd, tarvo::net::HttpSocketBody body,
                                                       std::uint64_t length) {
  const auto ex = co_await boost::asio::this_coro::executor;
  boost::beast::tcp_stream page(boost::asio::ip::tcp::socket(ex, boost::asio::ip::tcp::v4(), page_fd));
  page.socket().non_blocking(true);
  co_return co_await tarvo::net::relay_socket_body(page, std::move(body), length, std::chrono::seconds(5),
                                                   std::string(kPageHead), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Road& r = road();
  const std::string url = "http://127.0.0.1:" + std::to_string(r.cloud_port) + "/v1/cloud-storage/items/x/content";
  auto ahead = tarvo::net::ConnectionAhead::start(url);
  if (!ahead) std::abort();
  const int cloud = ::accept4(r.cloud, nullptr, nullptr, SOCK_CLOEXEC);
  if (cloud < 0) std::abort();
  send_all(cloud, input);
  ::shutdown(cloud, SHUT_WR);

  auto request = tarvo::net::HttpRequest::get(url);
  request.head_timeout = std::chrono::seconds(10);
  auto answer = tarvo::async::block_on(r.runtime.connection_executor(),
                                       tarvo::net::get_on_connection_ahead(r.client, std::move(request), ahead));
  // The cloud ended its side: no wait runs out, and nothing is left to be asked again.
  if (!answer && !answer.error().is_malformed() && answer.error().kind() != tarvo::net::HttpErrorKind::send)
    std::abort();
  if (answer && !*answer) std::abort();
  if (answer && *answer && (*answer)->framing != tarvo::net::HttpAheadFraming::length) {
    tarvo::net::HttpAheadAnswer& kept = **answer;
    if (!kept.head.is_success()) std::abort();
    const bool close = kept.framing == tarvo::net::HttpAheadFraming::close;
    const auto got = tarvo::async::block_on(r.runtime.connection_executor(), read_body(&kept));
    const std::size_t head_end = input.find("\r\n\r\n");
    if (head_end == std::string_view::npos) std::abort();
    const std::string_view rest = input.substr(head_end + 4);
    if (close && (!got || !rest.ends_with(*got))) std::abort();  // an interim answer may come first
    if (got && got->size() > rest.size()) std::abort();
  } else if (answer && *answer) {
    tarvo::net::HttpAheadAnswer& kept = **answer;
    // The declared length as the head reader counted it (a field may list it twice, "5, 5").
    std::uint64_t length = kept.body.remaining;
    for (const std::string& piece : kept.body.before) length += piece.size();
    const bool error = !kept.head.is_success();
    if (error && kept.body.remaining != 0) std::abort();  // an error's body is read whole
    if (!error && !tarvo::net::answer_head_fault(kept.head, kLargestLength)) {
      const int page_client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(r.page_port);
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (page_client < 0 || ::connect(page_client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) std::abort();
      const int page_server = ::accept4(r.page, nullptr, nullptr, SOCK_CLOEXEC);
      if (page_server < 0) std::abort();
      const auto relayed = tarvo::async::block_on(r.runtime.connection_executor(),
                                                  relay_to(page_server, std::move(kept.body), length));
      const std::string got = read_to_end(page_client);
      ::close(page_client);
      if (!relayed) {
        const std::size_t head_end = input.find("\r\n\r\n");
        if (head_end == std::string_view::npos || input.size() - (head_end + 4) < length) std::abort();
        if (got != std::string(kPageHead) + std::string(input.substr(head_end + 4, length))) std::abort();
      }
    }
  }
  answer = tarvo::net::HttpResult<std::optional<tarvo::net::HttpAheadAnswer>>(std::nullopt);
  drain(cloud);
  ::close(cloud);
  return 0;
}
