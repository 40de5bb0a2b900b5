/*
 * Moves a body's descriptor between owners and asks the kernel about sockets. A descriptor has one
 * owning body at a time: a move takes it through release(), which leaves -1 behind, and a negative
 * descriptor is never closed. The free functions only borrow theirs.
 */
#include "net/download/socket_body.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

namespace tarvo::net {

HttpSocketBody::HttpSocketBody(HttpSocketBody&& other) noexcept
    : fd(other.release()),
      remaining(other.remaining),
      before(std::move(other.before)),
      still_allowed(std::move(other.still_allowed)),
      ended_whole(std::move(other.ended_whole)) {}

HttpSocketBody& HttpSocketBody::operator=(HttpSocketBody&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.release();
    remaining = other.remaining;
    before = std::move(other.before);
    still_allowed = std::move(other.still_allowed);
    ended_whole = std::move(other.ended_whole);
  }
  return *this;
}

bool is_loopback_address(const sockaddr* address) {
  if (address->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
  if (address->sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&in6) || (IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127);
  }
  return false;
}

bool peer_is_local(int fd) {
  sockaddr_storage there{};
  socklen_t size = sizeof there;
  // A peer that can't be named counts as not local.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&there), &size) != 0) return false;
  return is_loopback_address(reinterpret_cast<const sockaddr*>(&there));
}

void set_local_relay_receive_buffer(int fd) {
  const int bytes = kLocalRelayReceiveBuffer;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

HttpSocketBody::~HttpSocketBody() {
  if (fd >= 0) ::close(fd);
}

std::optional<std::chrono::milliseconds> socket_quiet_for(int fd) {
  int waiting = 0;
  // Unread bytes give zero, not nullopt.
  if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) return std::chrono::milliseconds(0);
  tcp_info info{};
  socklen_t size = sizeof info;
  // The kernel writes back how much it filled in; a shorter struct may end before this field,
  // whose zero would then read as just received.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv)
    return std::nullopt;
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace tarvo::net
