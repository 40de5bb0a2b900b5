#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/unicode.h"

namespace tarvo::platform {

namespace {

Error os_error(const std::string& what) {
  const int code = errno;
  return Error::os(what + ": " + std::strerror(code), code);
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(addr.sun_path)) return fail("single-instance socket path too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// MSG_NOSIGNAL: a peer that has closed its end gets EPIPE here, never a SIGPIPE that would end this process.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  while (out.size() < (1u << 20)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

struct SingleInstance::Impl {
  int lock_fd = -1;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::filesystem::path socket_path;
  std::thread server;
};

struct SingleInstanceAccess {
  static std::unique_ptr<SingleInstance> make() {
    auto s = std::unique_ptr<SingleInstance>(new SingleInstance());
    s->impl_ = std::make_unique<SingleInstance::Impl>();
    return s;
  }
  static SingleInstance::Impl& impl(SingleInstance& s) { return *s.impl_; }
};

SingleInstance::~SingleInstance() {
  if (!impl_) return;
  if (impl_->wake[1] >= 0) (void)!::write(impl_->wake[1], "x", 1);
  if (impl_->server.joinable()) impl_->server.join();
  for (int fd : {impl_->wake[0], impl_->wake[1], impl_->listen_fd}) {
    if (fd >= 0) ::close(fd);
  }
  if (impl_->listen_fd >= 0) {
    std::error_code ec;
    std::filesystem::remove(impl_->socket_path, ec);
  }
  if (impl_->lock_fd >= 0) ::close(impl_->lock_fd);  // closing releases the flock
}

namespace {

// How long one later start may take to send its command line. Peers are served side by side, so a slow or
// silent one holds up only itself: the next start is read as soon as its bytes arrive.
constexpr auto kPeerDeadline = std::chrono::seconds(2);
// Peers read at once; more wait in the listen queue until one is done or its deadline passes.
constexpr std::size_t kMaxPeers = 64;
constexpr std::size_t kMaxCommandLine = 1u << 20;

struct Peer {
  int fd = -1;
  std::string text;
  std::chrono::steady_clock::time_point deadline;
};

// Reads what the peer has sent so far; true once it has sent all it will (its end closed, or too much).
bool read_available(Peer& peer) {
  char buf[4096];
  while (peer.text.size() < kMaxCommandLine) {
    const ssize_t n = ::recv(peer.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      peer.text.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    return true;  // the end of its input, or an error
  }
  return true;
}

}  // namespace

void SingleInstance::serve(std::function<void(std::vector<std::string>)> on_args,
                           std::function<void(std::string)> on_refused) {
  Impl& impl = *impl_;
  if (impl.server.joinable() || ::pipe2(impl.wake, O_CLOEXEC) != 0) return;
  if (!on_refused) on_refused = [](std::string) {};
  // Accepted until the queue is empty, so the listening socket must never block.
  const int flags = ::fcntl(impl.listen_fd, F_GETFL);
  if (flags < 0 || ::fcntl(impl.listen_fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  impl.server = std::thread([&impl, on_args = std::move(on_args), on_refused = std::move(on_refused)] {
    std::vector<Peer> peers;
    // A peer's command line once it is complete or its time is up: answered, then handed on.
    const auto finish = [&](Peer& peer) {
      // A peer that closed without reading the answer is no reason to drop what it sent.
      const bool answered = write_all(peer.fd, "ok");
      ::close(peer.fd);
      peer.fd = -1;
      // A peer's bytes are outside input: anything but an array of strings is reported and dropped.
      auto parsed = nlohmann::json::parse(peer.text, nullptr, false);
      if (!parsed.is_array()) {
        on_refused("a later start sent " + std::to_string(peer.text.size()) + " bytes that are not a JSON array");
        return;
      }
      std::vector<std::string> args;
      for (const auto& a : parsed) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
      if (!answered) on_refused("a later start closed before reading the answer");
      on_args(std::move(args));
    };
    while (true) {
      std::vector<pollfd> fds;
      fds.push_back({impl.wake[0], POLLIN, 0});
      // With every place taken, a peer that has sent nothing yet gives its place to the next: silent peers
      // of the same account must not keep a later start waiting out their deadlines.
      const auto silent = [&] {
        auto oldest = peers.end();
        for (auto it = peers.begin(); it != peers.end(); ++it)
          if (it->fd >= 0 && it->text.empty() && (oldest == peers.end() || it->deadline < oldest->deadline))
            oldest = it;
        return oldest;
      };
      const bool accepting = peers.size() < kMaxPeers || silent() != peers.end();
      fds.push_back({accepting ? impl.listen_fd : -1, POLLIN, 0});
      for (const auto& peer : peers) fds.push_back({peer.fd, POLLIN, 0});
      int timeout_ms = -1;
      const auto now = std::chrono::steady_clock::now();
      for (const auto& peer : peers) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - now).count();
        const int ms = static_cast<int>(std::max<std::int64_t>(0, left));
        timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
      }
      if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((fds[0].revents & POLLIN) != 0) break;
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (fds[i + 2].revents != 0 && read_available(peers[i])) finish(peers[i]);
      }
      const auto after = std::chrono::steady_clock::now();
      for (auto& peer : peers) {
        if (peer.fd >= 0 && after >= peer.deadline) {
          (void)read_available(peer);
          finish(peer);
        }
      }
      std::erase_if(peers, [](const Peer& peer) { return peer.fd < 0; });
      if (accepting && (fds[1].revents & POLLIN) != 0) {
        for (;;) {
          if (peers.size() >= kMaxPeers) {
            const auto oldest = silent();
            if (oldest == peers.end()) break;
            // Read once more: what it sent meanwhile is not lost.
            if (read_available(*oldest) || !oldest->text.empty()) break;
            ::close(oldest->fd);
            peers.erase(oldest);
            on_refused("a later start sent nothing and gave its place to the next");
          }
          const int conn = ::accept4(impl.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (conn < 0) break;
          peers.push_back({conn, {}, std::chrono::steady_clock::now() + kPeerDeadline});
        }
      }
    }
    for (auto& peer : peers)
      if (peer.fd >= 0) ::close(peer.fd);
  });
}

Result<SingleInstanceOutcome> acquire_single_instance(const std::filesystem::path& lock_path,
                                                      const std::filesystem::path& socket_path,
                                                      const std::vector<std::string>& args) {
  // Arguments travel as JSON text, and the running instance reads them as text: a byte sequence that is
  // not UTF-8 cannot be handed on as it is, so it is refused here rather than cut or changed.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!unicode::is_valid_utf8(args[i]))
      return fail("argument " + std::to_string(i + 1) + " is not UTF-8 text; nothing was opened");
  }
  auto addr = socket_address(socket_path);
  if (!addr) return fail(addr.error());
  std::error_code ec;
  std::filesystem::create_directories(lock_path.parent_path(), ec);
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail(os_error("cannot open " + lock_path.string()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(lock_fd);
    if (code != EWOULDBLOCK) return fail(Error::os("cannot lock " + lock_path.string(), code));
    // Another instance holds the lock: hand it our command line.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(os_error("cannot create socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
      Error e = os_error("the running instance does not answer on " + socket_path.string());
      ::close(fd);
      return fail(e);
    }
    const bool sent = write_all(fd, nlohmann::json(args).dump());
    ::shutdown(fd, SHUT_WR);
    // The instance answers once its start-up is done: the web API ready and the window up.
    timeval limit{300, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string reply = read_all(fd);
    ::close(fd);
    if (!sent || reply != "ok") return fail("the running instance did not take the command line");
    return SingleInstanceOutcome{};
  }
  auto instance = SingleInstanceAccess::make();
  auto& impl = SingleInstanceAccess::impl(*instance);
  impl.lock_fd = lock_fd;
  impl.socket_path = socket_path;
  // We hold the lock, so a socket file there is a leftover of an instance that ended.
  std::filesystem::remove(socket_path, ec);
  impl.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl.listen_fd < 0) return fail(os_error("cannot create socket"));
  if (::bind(impl.listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(impl.listen_fd, 16) != 0)
    return fail(os_error("cannot listen on " + socket_path.string()));
  ::chmod(socket_path.c_str(), 0600);
  return SingleInstanceOutcome{std::move(instance)};
}

}  // namespace tarvo::platform
