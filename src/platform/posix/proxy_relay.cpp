// The relay serves each connection in a process of its own (it is single-threaded, so a fork is safe), with
// blocking reads under a deadline: a confined command opens few proxy connections at a time.
#include "platform/proxy_relay.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::platform {

// Named, so the unity build's other files' helpers of the same names do not meet these.
namespace proxy_relay_internal {

// Bounds what is buffered while the end of a request head, a chunk-size line or a trailer line has
// not arrived.
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr int kIdleMs = 300'000;  // a connection silent both ways this long is dropped

bool same_v4(const in_addr& a, const in_addr& b) { return a.s_addr == b.s_addr; }

std::string v4_kind(in_addr a) {
  const std::uint32_t h = ntohl(a.s_addr);
  if ((h >> 24) == 127) return "loopback";
  if ((h >> 24) == 0) return "unspecified";
  if ((h >> 16) == 0xa9fe) return "link-local";
  return {};
}

// The interfaces' addresses, read at each request: they change as the machine moves networks.
bool own_address(const sockaddr* address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface may have no address, so the null test comes first. Only the address is
    // compared, not the port.
    if (!i->ifa_addr || i->ifa_addr->sa_family != address->sa_family) continue;
    if (address->sa_family == AF_INET) {
      found = same_v4(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                      reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    } else if (address->sa_family == AF_INET6) {
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                          &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, sizeof(in6_addr)) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, so a byte above 127 has to go through
  // unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Waits until `fd` is readable; false on the deadline or an error.
bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    // A hang-up or socket error also makes poll return 1, so the caller must still look at what
    // recv gives.
    return r == 1;
  }
}

// send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// closed peer into a false return instead of a SIGPIPE.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void answer(int client, int code, std::string_view reason, const std::string& text) {
  // The newline is added before the length is taken, so Content-Length counts it.
  const std::string body = text + "\n";
  std::string reply = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)write_all(client, reply);
  // The answer is the connection's last word: what the client still sends is read and dropped, so the
  // close that follows does not reset the connection before the client read it.
  ::shutdown(client, SHUT_WR);
  char sink[4096];
  // Ends when the client closes its side, on an error, or after two seconds without a byte.
  while (wait_readable(client, 2000) && ::recv(client, sink, sizeof sink, 0) > 0) {
  }
}

// What refusal() resolves: host without the brackets of an IPv6 literal, port as decimal digits.
// Neither is empty when request_target() returns one.
struct Target {
  std::string host;
  std::string port;
};

// The destination of a request line: "CONNECT host:port" or "GET scheme://host[:port]/…".
std::optional<Target> request_target(std::string_view method, std::string_view target) {
  std::string_view authority;
  std::string port;
  if (method == "CONNECT") {
    authority = target;
  } else {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string scheme = lower(target.substr(0, scheme_end));
    // The scheme only gives a default; a port written in the authority replaces it below. CONNECT
    // has no default, so a target without a port is rejected.
    port = scheme == "https" || scheme == "wss" ? "443" : scheme == "ftp" ? "21" : "80";
    authority = target.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  }
  Target out;
  // An IPv6 literal holds colons of its own, so the port is looked for only after the bracket. For
  // "[::1]:443" the bracket closes at 4, the host is "::1" and ":443" is left for the port.
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(":")) port = std::string(authority.substr(1));
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(authority.substr(colon + 1));
  }
  if (out.host.empty() || port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  out.port = port;
  return out;
}

// Empty when every address `host` resolves to lies elsewhere; else the refusal's text.
std::string refusal(const Target& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A name this machine cannot resolve is the proxy's to resolve (a proxy chained to another network's
  // knows names this one does not); it names no address of this machine here.
  if (::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found) != 0) return {};
  std::string why;
  // One refused address is enough to refuse the name, even if its other addresses lie elsewhere;
  // the loop stops at the first.
  for (addrinfo* a = found; a && why.empty(); a = a->ai_next) {
    const std::string kind = refused_destination_kind(a->ai_addr);
    if (kind.empty()) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    ::inet_ntop(a->ai_family, raw, text, sizeof text);
    why = "Refused by the confinement: the proxy way out of a confined command does not reach this machine; " +
          target.host + ":" + target.port + " is " + text + " (" + kind +
          "). Only fullAccess mode reaches this machine's own services.";
  }
  ::freeaddrinfo(found);
  return why;
}

// Finds the first header called name, which must be given in lower case, and trims blanks around
// its value. The search starts after the first line break, so the request line is not taken for a
// header.
std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    // Two line breaks in a row are the blank line that ends the head.
    if (end == std::string_view::npos || end == start) break;
    const std::string_view line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == name) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    at = end;
  }
  return std::nullopt;
}

int connect_upstream(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The upstream must be given as a numeric address. A host name fails here without a lookup, and
  // the client then gets the 502 answer.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // Tries the addresses in turn and keeps the first that connects; a failed one is closed and
  // reset to -1 so the loop goes on.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// One client connection: each request it sends is checked before it goes on, also the later ones of a
// connection kept open (their bodies framed by length or in chunks); a tunnel is relayed as it is.
class Connection {
 public:
  Connection(int client, std::string upstream_host, std::string upstream_port)
      : client_(client), upstream_host_(std::move(upstream_host)), upstream_port_(std::move(upstream_port)) {}

  // Alternates between sending on what pending_ allows and waiting for either side. Client bytes
  // go through pending_ and take_requests(), while upstream bytes are copied straight to the
  // client. Returning ends the connection; the sockets are closed when the child process exits.
  void serve() {
    char buf[16384];
    for (;;) {
      if (!take_requests()) return;
      pollfd fds[2] = {{client_, POLLIN, 0}, {upstream_, POLLIN, 0}};
      // There is no upstream socket until the first request has passed the check, so until then
      // only the client is polled.
      const nfds_t n = upstream_ >= 0 ? 2 : 1;
      const int r = ::poll(fds, n, kIdleMs);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      // Hang-up and error are handled like data: recv first returns what is still buffered, then 0
      // or an error, which ends the connection.
      if (n == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t got = ::recv(upstream_, buf, sizeof buf, 0);
        if (got <= 0 || !write_all(client_, std::string_view(buf, static_cast<std::size_t>(got)))) return;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t got = ::recv(client_, buf, sizeof buf, 0);
        if (got <= 0) {
          // The client may have closed only its sending side and still be waiting for the
          // response, so the end is passed on and the upstream's remaining bytes are delivered
          // before returning.
          if (upstream_ >= 0) ::shutdown(upstream_, SHUT_WR);
          drain_upstream();
          return;
        }
        pending_.append(buf, static_cast<std::size_t>(got));
        // take_requests() returns true on an unfinished head so that more can be read; this check
        // keeps that from growing without bound.
        if (state_ == State::Head && pending_.size() > kHeadLimit && pending_.find("\r\n\r\n") == std::string::npos) {
          answer(client_, 431, "Request Header Fields Too Large", "The request's head is too long.");
          return;
        }
      }
    }
  }

 private:
  // Says what the next byte of pending_ belongs to. Head is the only state in which a destination
  // is checked, so a body has to be measured exactly for the next request to be recognised.
  enum class State { Head, Length, ChunkSize, ChunkData, Trailers, Tunnel };

  void drain_upstream() {
    if (upstream_ < 0) return;
    char buf[16384];
    while (wait_readable(upstream_, kIdleMs)) {
      const ssize_t got = ::recv(upstream_, buf, sizeof buf, 0);
      if (got <= 0 || !write_all(client_, std::string_view(buf, static_cast<std::size_t>(got)))) return;
    }
  }

  bool forward(std::size_t n) {
    const bool ok = write_all(upstream_, std::string_view(pending_).substr(0, n));
    // The bytes are removed even if the write failed; the callers then give up the connection.
    pending_.erase(0, n);
    return ok;
  }

  // Moves what `pending_` holds on as far as the framing allows; false once the connection is done.
  bool take_requests() {
    for (;;) {
      switch (state_) {
        case State::Tunnel:
          if (!pending_.empty() && !forward(pending_.size())) return false;
          return true;
        case State::Length: {
          // With left_ at 10 and 4 bytes pending, 4 go on and 6 remain. If 8 more arrive, 6 finish
          // the body and the last 2 start the next head.
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, pending_.size()));
          if (n > 0 && !forward(n)) return false;
          left_ -= n;
          if (left_ > 0) return true;
          state_ = State::Head;
          continue;
        }
        case State::ChunkData: {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, pending_.size()));
          if (n > 0 && !forward(n)) return false;
          left_ -= n;
          if (left_ > 0) return true;
          state_ = State::ChunkSize;
          continue;
        }
        case State::ChunkSize: {
          const std::size_t end = pending_.find("\r\n");
          if (end == std::string::npos) return pending_.size() < kHeadLimit;
          const std::string line = pending_.substr(0, end);
          char* stop = nullptr;
          // Chunk sizes are hexadecimal. Parsing stops at the first other character, so an
          // extension after ";" does not count but is still forwarded with the line.
          const unsigned long long size = std::strtoull(line.c_str(), &stop, 16);
          if (stop == line.c_str()) return false;
          if (!forward(end + 2)) return false;
          if (size == 0) {
            state_ = State::Trailers;
          } else {
            // The extra 2 cover the line break after the chunk's data: a size line of "1a" means
            // 26 bytes of data, so left_ becomes 28.
            left_ = size + 2;
            state_ = State::ChunkData;
          }
          continue;
        }
        case State::Trailers: {
          const std::size_t end = pending_.find("\r\n");
          if (end == std::string::npos) return pending_.size() < kHeadLimit;
          if (!forward(end + 2)) return false;
          // An empty line ends the trailers and with them the body. After "0\r\n\r\n" the size
          // line is already gone, and the remaining "\r\n" is found at 0.
          if (end == 0) state_ = State::Head;
          continue;
        }
        case State::Head: {
          const std::size_t end = pending_.find("\r\n\r\n");
          if (end == std::string::npos) return true;
          if (!take_head(end + 4)) return false;
          continue;
        }
      }
    }
  }

  // Checks one complete head, length bytes including its blank line, and sends it on unchanged.
  // The order matters: nothing reaches the upstream, and no connection to it is opened, before the
  // destination has been parsed and passed refusal().
  bool take_head(std::size_t length) {
    const std::string head = pending_.substr(0, length);
    const std::size_t line_end = head.find("\r\n");
    const std::string_view line = std::string_view(head).substr(0, line_end);
    const std::size_t sp1 = line.find(' ');
    // A missing first space is carried into sp2, so one test covers both. In "CONNECT a:443
    // HTTP/1.1" the spaces are at 7 and 13, and the target between them is "a:443".
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
      answer(client_, 400, "Bad Request", "The proxy way out takes proxy requests only.");
      return false;
    }
    const std::string method(line.substr(0, sp1));
    const auto target = request_target(method, line.substr(sp1 + 1, sp2 - sp1 - 1));
    if (!target) {
      answer(client_, 400, "Bad Request", "The proxy way out takes proxy requests only (CONNECT or an absolute URL).");
      return false;
    }
    if (const std::string why = refusal(*target); !why.empty()) {
      answer(client_, 403, "Forbidden", why);
      return false;
    }
    // Later requests on the same client connection reuse the upstream socket.
    if (upstream_ < 0) {
      upstream_ = connect_upstream(upstream_host_, upstream_port_);
      if (upstream_ < 0) {
        answer(client_, 502, "Bad Gateway", "The proxy " + upstream_host_ + ":" + upstream_port_ + " does not answer.");
        return false;
      }
    }
    if (!forward(length)) return false;
    // The relay sends no reply of its own to an accepted CONNECT; the upstream's reply reaches the
    // client through serve().
    if (method == "CONNECT") {
      state_ = State::Tunnel;
      return true;
    }
    // A chunked body takes precedence over Content-Length. With neither header the state stays
    // Head, so the bytes after this head are read as the next request.
    if (const auto coding = header_value(head, "transfer-encoding"); coding && lower(*coding).find("chunked") != std::string::npos) {
      state_ = State::ChunkSize;
    } else if (const auto size = header_value(head, "content-length")) {
      left_ = std::strtoull(size->c_str(), nullptr, 10);
      state_ = left_ > 0 ? State::Length : State::Head;
    }
    return true;
  }

  int client_;
  int upstream_ = -1;
  std::string upstream_host_, upstream_port_;
  // Client bytes received but not yet sent upstream.
  std::string pending_;
  State state_ = State::Head;
  // Bytes of the current body or chunk still to forward; for a chunk this includes its closing
  // line break.
  std::uint64_t left_ = 0;
};

}  // namespace proxy_relay_internal

std::string refused_destination_kind(const sockaddr* address) {
  using namespace proxy_relay_internal;
  if (address->sa_family == AF_INET) {
    const std::string kind = v4_kind(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
    if (!kind.empty()) return kind;
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return "loopback";
    if (IN6_IS_ADDR_UNSPECIFIED(&a)) return "unspecified";
    if (IN6_IS_ADDR_LINKLOCAL(&a)) return "link-local";
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, a.s6_addr + 12, 4);
      return refused_destination_kind(reinterpret_cast<const sockaddr*>(&v4));
    }
  } else {
    return "not an internet address";
  }
  // Comes last because it has to list the interfaces, while the tests above need only the address
  // itself.
  if (own_address(address)) return "this machine's own address";
  return {};
}

// Each argument has the form "fd=host:port": a listening socket the process already holds, and the
// upstream proxy for its connections. Returns 2 for a malformed or empty list and 1 when poll
// fails; otherwise it runs until the process is ended.
int run_proxy_relay(int argc, char** argv) {
  using namespace proxy_relay_internal;
  struct Listener {
    int fd;
    std::string host, port;
  };
  std::vector<Listener> listeners;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t eq = arg.find('=');
    const std::size_t colon = arg.rfind(':');
    if (eq == std::string_view::npos || colon == std::string_view::npos || colon < eq) return 2;
    listeners.push_back({std::atoi(std::string(arg.substr(0, eq)).c_str()), std::string(arg.substr(eq + 1, colon - eq - 1)),
                         std::string(arg.substr(colon + 1))});
  }
  if (listeners.empty()) return 2;
  // Connections' processes are reaped by the system.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ign.sa_flags = SA_NOCLDWAIT;
  ::sigaction(SIGCHLD, &ign, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<pollfd> fds;
  // fds and listeners share their order, so an index into one finds the matching upstream in the
  // other.
  for (const auto& l : listeners) fds.push_back({l.fd, POLLIN, 0});
  // Taken before any fork, so that a child can compare it with its parent's id.
  const pid_t relay = ::getpid();
  for (;;) {
    const int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0 && errno != EINTR) return 1;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const int client = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const pid_t pid = ::fork();
      if (pid == 0) {
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        // The relay may have died between the fork and the prctl call, in which case the death
        // signal would not come; a changed parent id reveals this.
        if (::getppid() != relay) ::_exit(0);
        // Otherwise a long-lived connection would keep the listening sockets open after the relay
        // itself has gone.
        for (const auto& l : listeners) ::close(l.fd);
        Connection(client, listeners[i].host, listeners[i].port).serve();
        ::_exit(0);
      }
      ::close(client);
    }
  }
}

}  // namespace tarvo::platform
