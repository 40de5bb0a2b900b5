#pragma once
// A flood of stalled loopback peers from another local account: a child process that drops to uid and gid
// 65534 (the tests and benchmarks run as root), opens `peers` connections to 127.0.0.1:`port` that send
// nothing, and reopens each as soon as the server closes it, until the flood ends. The child does only what
// is safe after fork in a threaded program (plain system calls on memory laid out before the fork) and counts
// in memory shared with the parent.
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "support/other_account.h"

namespace tarvo::test {

class OtherAccountFlood {
 public:
  OtherAccountFlood(std::uint16_t port, std::size_t peers) : polled_(peers) {
    void* shared = ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    counts_ = new (shared) Counts();
    pid_ = ::fork();
    if (pid_ == 0) child(port);
  }
  OtherAccountFlood(const OtherAccountFlood&) = delete;
  OtherAccountFlood& operator=(const OtherAccountFlood&) = delete;
  ~OtherAccountFlood() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (counts_) ::munmap(counts_, sizeof(Counts));
  }

  // 0 while it runs; else the step of the child's start that failed (1 setrlimit, 2 setgroups, 3 setgid,
  // 4 setuid), or -1 when no child could be started.
  int failed_step() const { return counts_ && pid_ > 0 ? counts_->failed.load() : -1; }
  // Connections opened so far, the first round of all peers included.
  std::uint64_t connects() const { return counts_ ? counts_->connects.load() : 0; }
  // Whether every peer has been connected once.
  bool all_open() const { return counts_ && counts_->opened.load() >= polled_.size(); }
  // Answers read that began with a 403 refusal, and those that were anything else but a close.
  std::uint64_t refusals() const { return counts_ ? counts_->refusals.load() : 0; }
  std::uint64_t other_answers() const { return counts_ ? counts_->other_answers.load() : 0; }

 private:
  struct Counts {
    std::atomic<int> failed{0};
    std::atomic<std::uint64_t> connects{0};
    std::atomic<std::uint64_t> opened{0};
    std::atomic<std::uint64_t> refusals{0};
    std::atomic<std::uint64_t> other_answers{0};
  };

  // A connect that does not wait: a peer whose SYN the server's full queue drops keeps the rest of the flood
  // going, as many programs of the other account would.
  static pollfd start_connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return {-1, 0, 0};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return {fd, POLLIN, 0};
    if (errno == EINPROGRESS) return {fd, POLLOUT, 0};
    ::close(fd);
    return {-1, 0, 0};
  }

  [[noreturn]] void child(std::uint16_t port) {
    const auto failed = [this](int step) {
      counts_->failed.store(step);
      ::_exit(1);
    };
    const rlim_t files = static_cast<rlim_t>(polled_.size()) + 64;
    rlimit limit{files, files};
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) == 0 && current.rlim_cur < files && ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      failed(1);
    if (::setgroups(0, nullptr) != 0) failed(2);
    if (::setgid(kOtherAccount) != 0) failed(3);
    if (::setuid(kOtherAccount) != 0) failed(4);
    for (auto& p : polled_) {
      p = start_connect(port);
      if (p.events == POLLIN) counts_->connects.fetch_add(1);
      counts_->opened.fetch_add(1);
    }
    char buf[512];
    for (;;) {
      if (::poll(polled_.data(), polled_.size(), 50) < 0) continue;
      for (auto& p : polled_) {
        if (p.fd >= 0 && p.revents == 0) continue;
        if (p.fd >= 0 && p.events == POLLOUT) {
          int error = 0;
          socklen_t size = sizeof error;
          if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
            counts_->connects.fetch_add(1);
            p.events = POLLIN;
            p.revents = 0;
            continue;
          }
        } else if (p.fd >= 0) {
          const auto n = ::recv(p.fd, buf, sizeof buf, 0);
          if (n > 0) {
            // Only an answer's first bytes tell what it was; the rest is read until the close.
            if (n >= 12 && std::memcmp(buf, "HTTP/1.1 403", 12) == 0) {
              counts_->refusals.fetch_add(1);
            } else if (n >= 5 && std::memcmp(buf, "HTTP/", 5) == 0) {
              counts_->other_answers.fetch_add(1);
            }
            p.revents = 0;
            continue;
          }
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            p.revents = 0;
            continue;
          }
        }
        if (p.fd >= 0) ::close(p.fd);
        p = start_connect(port);
        if (p.events == POLLIN) counts_->connects.fetch_add(1);
      }
    }
  }

  std::vector<pollfd> polled_;
  Counts* counts_ = nullptr;
  pid_t pid_ = -1;
};

}  // namespace tarvo::test
