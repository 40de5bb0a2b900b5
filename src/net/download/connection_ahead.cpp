#include "net/download/connection_ahead.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "net/download/idle_connections.h"
#include "net/download/socket_body.h"
#include "net/url_part.h"

namespace tarvo::net {

namespace detail {
thread_local std::shared_ptr<ConnectionAhead>* t_connection_ahead = nullptr;

std::string url_part(CURLU* url, CURLUPart what, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, what, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}
}  // namespace detail

namespace {

// The address `host` (an IPv4 literal, or an IPv6 one in brackets) and `port` stand for, when they are one.
bool literal_address(const std::string& host, const std::string& port_text, sockaddr_storage& to,
                     socklen_t& length) {
  char* end = nullptr;
  errno = 0;
  const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  if (port_text.empty() || errno != 0 || *end != '\0' || port == 0 || port > 65535) return false;
  to = {};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    const std::string inner = host.substr(1, host.size() - 2);
    if (inner.find('%') != std::string::npos || ::inet_pton(AF_INET6, inner.c_str(), &v6->sin6_addr) != 1)
      return false;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
    return true;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return false;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<std::uint16_t>(port));
  length = sizeof(sockaddr_in);
  return true;
}

bool same_address(const sockaddr* a, socklen_t a_length, const sockaddr_storage& b, socklen_t b_length) {
  if (a == nullptr || a->sa_family != b.ss_family) return false;
  if (a->sa_family == AF_INET) {
    if (a_length < sizeof(sockaddr_in)) return false;
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    if (a_length < sizeof(sockaddr_in6) || b_length < sizeof(sockaddr_in6)) return false;
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 &&
           x->sin6_scope_id == y->sin6_scope_id;
  }
  return false;
}

}  // namespace

std::shared_ptr<ConnectionAhead> ConnectionAhead::start(std::string_view url_text) {
  // Curl's road takes this connection: a plain one only, as curl sets up its own TLS.
  if (!url_text.starts_with("http:")) return nullptr;
  auto ahead = prepare(url_text);
  if (!ahead) return nullptr;
  ahead->connect();
  std::lock_guard lock(ahead->mutex_);
  return ahead->fd_ >= 0 ? ahead : nullptr;
}

std::shared_ptr<ConnectionAhead> ConnectionAhead::prepare(std::string_view url_text) {
  CURLU* url = curl_url();
  if (url == nullptr) return nullptr;
  const std::string text(url_text);
  std::string scheme, host, port;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    scheme = detail::url_part(url, CURLUPART_SCHEME, CURLU_DEFAULT_PORT);
    host = detail::url_part(url, CURLUPART_HOST, CURLU_DEFAULT_PORT);
    port = detail::url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(url);
  sockaddr_storage to{};
  socklen_t length = 0;
  if ((scheme != "http" && scheme != "https") || host.empty()) return nullptr;
  if (!literal_address(host, port, to, length)) {
    if (host.front() == '[') return nullptr;  // an IPv6 form with a zone: curl's to reach
    return std::shared_ptr<ConnectionAhead>(new ConnectionAhead());
  }
  // A plain connection kept from an earlier answer stands for one made now: the peer has none to accept.
  if (scheme == "http") {
    std::string origin = plain_origin(host, port);
    if (auto kept = take_idle_connection(origin)) {
      auto ahead = std::shared_ptr<ConnectionAhead>(new ConnectionAhead(kept->fd, to, length));
      ahead->connecting_ = true;
      ahead->origin_ = std::move(origin);
      return ahead;
    }
  }
  const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return nullptr;
  // As curl's own sockets for a relayed body get it: before the connect, so the window starts there.
  if (is_loopback_address(reinterpret_cast<const sockaddr*>(&to))) set_local_relay_receive_buffer(fd);
  // The request leaves at once, and the answer's segments are acknowledged at once.
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  return std::shared_ptr<ConnectionAhead>(new ConnectionAhead(fd, to, length));
}

void ConnectionAhead::connect() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0 || std::exchange(connecting_, true)) return;
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to_), length_) != 0 && errno != EINPROGRESS) {
    ::close(fd_);
    fd_ = -1;
  }
}

ConnectionAhead::~ConnectionAhead() {
  if (fd_ >= 0) let_go(fd_);
}

void ConnectionAhead::let_go(int fd) const {
  // A kept connection nothing was asked on goes back for the next exchange.
  if (!origin_.empty())
    keep_idle_connection(origin_, IdleConnection{fd, nullptr, {}});
  else
    ::close(fd);
}

bool ConnectionAhead::kept() const { return !origin_.empty(); }

std::shared_ptr<ConnectionAhead> ConnectionAhead::open(std::string_view url) {
  auto ahead = prepare(url);
  if (ahead) ahead->connect();
  return ahead;
}

int ConnectionAhead::take_started() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return -1;
  if (!connecting_) {
    ::close(fd_);
    fd_ = -1;
    return -1;
  }
  return std::exchange(fd_, -1);
}

int ConnectionAhead::take_if_made_to(const sockaddr* address, socklen_t length) {
  std::lock_guard lock(mutex_);
  return take_locked(same_address(address, length, to_, length_));
}

int ConnectionAhead::take_locked(bool wanted) {
  if (fd_ < 0) return -1;
  bool made = wanted && connecting_;
  if (made) {
    pollfd p{fd_, POLLOUT, 0};
    int error = 0;
    socklen_t error_length = sizeof error;
    made = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) == 0 && (p.revents & POLLOUT) != 0 &&
           ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &error_length) == 0 && error == 0;
  }
  // Curl makes its own beside a kept connection: it would take one the peer has since closed for a failure
  // instead of asking again.
  if (!made || kept()) {
    // Not the connection asked for, or not made yet: curl makes its own, and the peer is not left
    // waiting on this one.
    let_go(fd_);
    fd_ = -1;
    return -1;
  }
  return std::exchange(fd_, -1);
}

}  // namespace tarvo::net
