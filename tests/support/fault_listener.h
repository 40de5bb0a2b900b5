#pragma once
// A loopback listener that misbehaves on purpose, for tests of a client's network faults: it resets every
// connection it accepts (SO_LINGER 0, so the peer reads a TCP reset, not a close), or accepts and then says
// nothing, the connection held open until the listener goes away (a stalled server). Its port is chosen by
// the system; a port that refuses connections is `closed_loopback_port()`.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace tarvo::test {

class FaultListener {
 public:
  enum class Mode { reset, stall };

  explicit FaultListener(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0) {
      socklen_t length = sizeof addr;
      if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0) port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FaultListener() {
    stopping_ = true;
    thread_.join();
    for (int held : held_) ::close(held);
    if (fd_ >= 0) ::close(fd_);
  }
  FaultListener(const FaultListener&) = delete;
  FaultListener& operator=(const FaultListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      if (mode_ == Mode::stall) {
        held_.push_back(client);
        continue;
      }
      linger abort{1, 0};
      (void)::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(client);
    }
  }

  Mode mode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> held_;  // the serving thread's only, until it has been joined
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A loopback port nothing listens on: bound for a moment and let go, so that connecting to it is refused.
inline std::uint16_t closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t length = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace tarvo::test
