#pragma once
// A loopback HTTP proxy that answers CONNECT with a fixed script: a given answer (then the connection is
// closed), nothing before closing, or nothing at all while holding the connection open. It keeps the bytes
// of the request it got, for the test to check what a client sent.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarvo::test {

class ScriptedProxy {
 public:
  enum class Mode { answer_then_close, close_silently, hold_silently };

  ScriptedProxy(Mode mode, std::string answer = {}) : mode_(mode), answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // The request as received so far (up to its blank line).
  std::string request() const {
    std::lock_guard lock(mutex_);
    return request_;
  }
  bool got_request() const { return request().find("\r\n\r\n") != std::string::npos; }

 private:
  // Polls with a short timeout so the destructor's stop flag is seen; no wait here stands in for a signal.
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 20);
      if (n > 0) return true;
      if (n < 0) return false;
    }
    return false;
  }
  void serve() {
    if (!wait_readable(listener_)) return;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    while (!got_request() && wait_readable(fd)) {
      char buf[512];
      auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      request_.append(buf, static_cast<std::size_t>(n));
    }
    if (mode_ == Mode::answer_then_close) (void)!::write(fd, answer_.data(), answer_.size());
    if (mode_ == Mode::hold_silently) {
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
          char buf[64];
          if (::read(fd, buf, sizeof buf) <= 0) break;
        }
      }
    }
    ::close(fd);
  }

  Mode mode_;
  std::string answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string request_;
  std::thread thread_;
};

}  // namespace tarvo::test
