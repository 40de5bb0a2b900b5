#include "support/loopback_program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tarvo::test {

namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback_address(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool loopback_port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback_address(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::optional<LoopbackProgram> LoopbackProgram::start(
    const std::function<platform::Command(std::uint16_t)>& command_for) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = free_loopback_port();
    auto child = command_for(port).spawn();
    if (!child) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      auto ended = child->try_wait();
      if (!ended || *ended) break;  // it stopped (the port may have been taken meanwhile): next try
      if (loopback_port_accepts(port)) return LoopbackProgram(std::move(*child), port);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Dropping the child kills its process group and reaps it.
  }
  return std::nullopt;
}

}  // namespace tarvo::test
