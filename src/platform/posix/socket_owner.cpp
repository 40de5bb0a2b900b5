#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tarvo::platform {

namespace {

// An IPv4 connection accepted on an IPv6 socket shows its ends as ::ffff:a.b.c.d; the table holds it as
// IPv4.
TcpEndpoint unmapped(const TcpEndpoint& e) {
  if (!e.v6) return e;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(e.address.data(), kMapped, sizeof kMapped) != 0) return e;
  TcpEndpoint out;
  out.port = e.port;
  std::memcpy(out.address.data(), e.address.data() + 12, 4);
  return out;
}

// One netlink socket per thread, opened on first use and closed when the thread ends.
struct DiagSocket {
  int fd = -1;
  bool tried = false;
  std::uint32_t seq = 0;
  ~DiagSocket() {
    if (fd >= 0) ::close(fd);
  }
  int get() {
    if (!tried) {
      tried = true;
      fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    }
    return fd;
  }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    tried = false;
  }
};
thread_local DiagSocket t_diag;

enum class Lookup { found, absent, closed, unavailable };

// The exact lookup of the peer's socket (its own end is our remote, its far end our local) in the kernel's
// TCP table.
Lookup diag_lookup(const TcpEndpoint& local, const TcpEndpoint& remote, UserId& uid) {
  const int fd = t_diag.get();
  if (fd < 0) return Lookup::unavailable;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.head.nlmsg_seq = ++t_diag.seq;
  msg.req.sdiag_family = remote.v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(remote.port);
  msg.req.id.idiag_dport = htons(local.port);
  std::memcpy(msg.req.id.idiag_src, remote.address.data(), remote.v6 ? 16 : 4);
  std::memcpy(msg.req.id.idiag_dst, local.address.data(), local.v6 ? 16 : 4);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    t_diag.reset();
    return Lookup::unavailable;
  }
  // The kernel answers while it takes the question, so the answer is queued once sendto returns: reading
  // it never waits (a server's I/O thread asks this for every connection).
  alignas(nlmsghdr) char answer[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      t_diag.reset();
      return Lookup::unavailable;
    }
    // The walk of NLMSG_OK/NLMSG_NEXT, unsigned: a message's aligned length never takes more than is left.
    const auto fits = [](const nlmsghdr* h, std::size_t left) {
      return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
    };
    std::size_t left = static_cast<std::size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(answer); fits(h, left);
         left -= std::min<std::size_t>(NLMSG_ALIGN(h->nlmsg_len), left),
               h = reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + NLMSG_ALIGN(h->nlmsg_len))) {
      if (h->nlmsg_seq != msg.head.nlmsg_seq) continue;  // a late answer to an earlier question
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (err->error == -ENOENT) return Lookup::absent;
        return Lookup::unavailable;
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // A socket its program has closed lingers with no file (inode 0) and is reported as root's: only a
        // connected socket that a program still holds names an owner (one that has only shut its sending
        // side, as a client that has sent its whole request may, is still held).
        const bool connected = found->idiag_state == TCP_ESTABLISHED || found->idiag_state == TCP_FIN_WAIT1 ||
                               found->idiag_state == TCP_FIN_WAIT2;
        if (!connected || found->idiag_inode == 0) return Lookup::closed;
        uid = found->idiag_uid;
        return Lookup::found;
      }
      if (h->nlmsg_type == NLMSG_DONE) return Lookup::absent;
    }
  }
}

// "0100007F:1F90" as the table writes an address (its 32-bit words as the machine holds them) and port.
std::string table_text(const TcpEndpoint& e) {
  char text[64];
  std::size_t at = 0;
  const int words = e.v6 ? 4 : 1;
  for (int i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, e.address.data() + 4 * i, 4);
    at += static_cast<std::size_t>(std::snprintf(text + at, sizeof text - at, "%08X", word));
  }
  std::snprintf(text + at, sizeof text - at, ":%04X", e.port);
  return text;
}

// The same question read from the text table, where the netlink one cannot be asked.
Lookup proc_lookup(const TcpEndpoint& local, const TcpEndpoint& remote, UserId& uid) {
  std::ifstream table(remote.v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!table) return Lookup::unavailable;
  const std::string own = table_text(remote), far = table_text(local);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits;
    unsigned long owner = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> owner >>
          timeout >> inode))
      continue;
    if (local_text == own && remote_text == far) {
      // "01" is ESTABLISHED, "04" and "05" the two FIN-WAIT states of a socket that has shut its sending
      // side; a closed socket's line lingers with inode 0 under root.
      if ((state != "01" && state != "04" && state != "05") || inode == 0) return Lookup::closed;
      uid = static_cast<UserId>(owner);
      return Lookup::found;
    }
  }
  return Lookup::absent;
}

}  // namespace

UserId current_user_id() { return static_cast<UserId>(::geteuid()); }

Result<UserId> loopback_peer_uid(const TcpEndpoint& local_end, const TcpEndpoint& remote_end) {
  const TcpEndpoint local = unmapped(local_end), remote = unmapped(remote_end);
  if (local.v6 != remote.v6) return fail("the connection's ends are of different address families");
  UserId uid = 0;
  // The kernel's socket diagnostics first; the text table where they are not offered.
  for (const auto lookup : {diag_lookup, proc_lookup}) {
    switch (lookup(local, remote, uid)) {
      case Lookup::found:
        return uid;
      case Lookup::absent:
        return fail("no local socket is the peer of this connection");
      case Lookup::closed:
        return fail("the peer of this connection has closed its socket");
      case Lookup::unavailable:
        break;
    }
  }
  return fail("the system's socket table cannot be read");
}

}  // namespace tarvo::platform
