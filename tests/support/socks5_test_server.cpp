/*
 * Runs a small SOCKS5 proxy on loopback: one thread accepts connections and gives each its own
 * thread, which does the handshake, connects to the requested target and relays bytes until either
 * side ends. The descriptor list, thread list, recorded targets and stop flag are shared under one
 * mutex. Stopping shuts the sockets down to wake blocked threads, then joins the accept thread
 * before the connection threads.
 */
#include "support/socks5_test_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace tarvo::test {

struct Socks5TestServer::Impl {
  Options options;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread accept_thread;
  // Guards stopping, targets, threads and fds; options, listen_fd and port are set before the
  // accept thread starts.
  mutable std::mutex mutex;
  bool stopping = false;
  std::vector<std::string> targets;
  std::vector<std::thread> threads;
  std::vector<int> fds;  // open client and upstream descriptors, shut down at stop

  void accept_loop();
  void serve(int fd);
  void track(int fd) {
    std::lock_guard lock(mutex);
    fds.push_back(fd);
  }
  // Erasing and closing under one lock keeps stop() from shutting down a number the system has
  // already given to another socket.
  void close_fd(int fd) {
    std::lock_guard lock(mutex);
    std::erase(fds, fd);
    ::close(fd);
  }
};

namespace {
// Loops because recv may return fewer bytes than asked. End of stream or an error gives false; n
// == 0 succeeds without reading, so empty fields pass.
bool read_exact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    auto got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}
bool write_all(int fd, const void* buf, std::size_t n) {
  auto* p = static_cast<const unsigned char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    auto put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}
void reply(int fd, unsigned char code) {
  unsigned char r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  write_all(fd, r, sizeof r);
}
}  // namespace

void Socks5TestServer::Impl::accept_loop() {
  for (;;) {
    int fd = ::accept(listen_fd, nullptr, nullptr);
    // Held from the stopping check through registration, so a connection is either listed for
    // stop() to shut down or closed here.
    std::lock_guard lock(mutex);
    if (stopping) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    fds.push_back(fd);
    threads.emplace_back([this, fd] { serve(fd); });
  }
}

void Socks5TestServer::Impl::serve(int fd) {
  int up = -1;
  auto done = [&] {
    if (up >= 0) close_fd(up);
    close_fd(fd);
  };
  unsigned char hello[2];
  if (!read_exact(fd, hello, 2) || hello[0] != 5) return done();
  std::vector<unsigned char> methods(hello[1]);
  if (!read_exact(fd, methods.data(), methods.size())) return done();
  // With credentials set, a client offering only method 0 is refused with 0xff.
  unsigned char want = options.credentials ? 2 : 0;
  bool offered = std::find(methods.begin(), methods.end(), want) != methods.end();
  unsigned char choice[2] = {5, static_cast<unsigned char>(offered ? want : 0xff)};
  if (!write_all(fd, choice, 2) || !offered) return done();
  if (options.credentials) {
    unsigned char ver_len[2];
    if (!read_exact(fd, ver_len, 2)) return done();
    std::string user(ver_len[1], '\0');
    unsigned char plen;
    if (!read_exact(fd, user.data(), user.size()) || !read_exact(fd, &plen, 1)) return done();
    std::string pass(plen, '\0');
    if (!read_exact(fd, pass.data(), pass.size())) return done();
    bool ok = user == options.credentials->first && pass == options.credentials->second;
    unsigned char status[2] = {1, static_cast<unsigned char>(ok ? 0 : 1)};
    if (!write_all(fd, status, 2) || !ok) return done();
  }
  unsigned char req[4];
  if (!read_exact(fd, req, 4) || req[0] != 5) return done();
  if (req[1] != 1) {
    reply(fd, 7);  // command not supported
    return done();
  }
  std::string host, shown;
  if (req[3] == 1) {
    unsigned char a[4];
    if (!read_exact(fd, a, 4)) return done();
    host = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
    shown = host;
  } else if (req[3] == 3) {
    unsigned char len;
    if (!read_exact(fd, &len, 1)) return done();
    host.resize(len);
    if (!read_exact(fd, host.data(), len)) return done();
    shown = host;
  } else if (req[3] == 4) {
    unsigned char a[16];
    char text[INET6_ADDRSTRLEN];
    if (!read_exact(fd, a, 16)) return done();
    inet_ntop(AF_INET6, a, text, sizeof text);
    host = text;
    shown = "[" + host + "]";
  } else {
    reply(fd, 8);
    return done();
  }
  unsigned char pb[2];
  if (!read_exact(fd, pb, 2)) return done();
  // The port arrives high byte first: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
  int port = (pb[0] << 8) | pb[1];
  {
    // Recorded before resolving and connecting, so targets that then fail are listed too.
    std::lock_guard lock(mutex);
    targets.push_back(fmt::format("{}:{}", shown, port));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
    reply(fd, 4);  // host unreachable
    return done();
  }
  // Tries the resolved addresses in order and keeps the first that connects.
  for (auto* ai = res; ai && up < 0; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s < 0) continue;
    if (::connect(s, ai->ai_addr, ai->ai_addrlen) == 0) {
      up = s;
      track(up);
    } else {
      ::close(s);
    }
  }
  ::freeaddrinfo(res);
  if (up < 0) {
    reply(fd, 5);  // connection refused
    return done();
  }
  reply(fd, 0);
  // Relay both ways until either side ends.
  pollfd pfd[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
  char buf[64 * 1024];
  for (;;) {
    // The one-second timeout makes an idle relay look at stopping even if its upstream socket was
    // tracked after stop() had gone through fds.
    if (::poll(pfd, 2, 1000) < 0) break;
    {
      std::lock_guard lock(mutex);
      if (stopping) break;
    }
    bool end = false;
    for (int i = 0; i < 2 && !end; ++i) {
      // Hang-ups and errors go to recv as well, whose result then ends the relay.
      if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto got = ::recv(pfd[i].fd, buf, sizeof buf, 0);
      // pfd[1 - i] is the opposite side. End of stream from one side ends both directions.
      if (got <= 0 || !write_all(pfd[1 - i].fd, buf, static_cast<std::size_t>(got))) end = true;
    }
    if (end) break;
  }
  done();
}

Socks5TestServer::Socks5TestServer(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(impl_->listen_fd, 64);
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  // Starts last, once the socket listens and the port is known. The raw pointer stays valid
  // because the destructor joins this thread through stop().
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

Socks5TestServer::~Socks5TestServer() { stop(); }

void Socks5TestServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->stopping = true;
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined first, so no connection thread can be added after the swap below.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mutex);
    threads.swap(impl_->threads);
  }
  // Joined without the mutex, since serve() needs it in close_fd to finish.
  for (auto& t : threads) t.join();
  ::close(impl_->listen_fd);
}

std::uint16_t Socks5TestServer::port() const { return impl_->port; }

std::string Socks5TestServer::url(const std::string& scheme) const {
  return fmt::format("{}://127.0.0.1:{}", scheme, impl_->port);
}

std::vector<std::string> Socks5TestServer::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

}  // namespace tarvo::test
