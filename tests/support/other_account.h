#pragma once
// A loopback client of another local account: a child process that drops to uid and gid 65534 (the tests
// run as root, as CI does), connects to 127.0.0.1:`port`, sends its request and reads what comes back until
// the server closes or the limit passes. The child does only what is safe after fork in a threaded program
// (plain system calls on fixed buffers), and reports through a pipe.
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

namespace tarvo::test {

inline constexpr unsigned kOtherAccount = 65534;

class OtherAccountClient {
 public:
  // Starts the child; it connects, sends `request` and waits for the answer, or, with `close_at_once`,
  // closes its socket as soon as the request is sent and ends (finish() then tells that it has).
  OtherAccountClient(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit,
                     bool close_at_once = false) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    if (pid_ == 0) {
      ::close(fds[0]);
      child(fds[1], port, request.data(), request.size(), static_cast<int>(limit.count()), close_at_once);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  OtherAccountClient(const OtherAccountClient&) = delete;
  OtherAccountClient& operator=(const OtherAccountClient&) = delete;
  ~OtherAccountClient() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  struct Outcome {
    std::string step;    // "" when the child connected as the other account; else the step that failed
    std::string answer;  // what the server sent before it closed (or before the limit)
  };
  // Waits (at most `limit`) for the child's report and its end.
  Outcome finish(std::chrono::milliseconds limit) {
    Outcome out;
    std::string report;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      report.append(buf, static_cast<std::size_t>(n));
    }
    if (report.empty()) {
      out.step = "no report from the child";
    } else if (report[0] != 'o') {
      out.step = report.substr(1);
    } else {
      out.answer = report.substr(1);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return out;
  }

 private:
  [[noreturn]] static void child(int report, std::uint16_t port, const char* request, std::size_t size,
                                 int limit_ms, bool close_at_once) {
    auto failed = [report](const char* step) {
      (void)!::write(report, "f", 1);
      (void)!::write(report, step, std::strlen(step));
      ::_exit(1);
    };
    if (::setgroups(0, nullptr) != 0) failed("setgroups");
    if (::setgid(kOtherAccount) != 0) failed("setgid");
    if (::setuid(kOtherAccount) != 0) failed("setuid");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) failed("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) failed("connect");
    (void)!::write(report, "o", 1);
    std::size_t sent = 0;
    while (sent < size) {
      const auto n = ::send(fd, request + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // refused already: what it answered is still read below
      sent += static_cast<std::size_t>(n);
    }
    if (close_at_once) {
      ::close(fd);
      ::_exit(0);
    }
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, limit_ms) <= 0) break;
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      (void)!::write(report, buf, static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace tarvo::test
