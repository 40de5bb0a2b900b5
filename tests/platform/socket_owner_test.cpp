#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "support/other_account.h"

namespace tarvo::platform {
namespace {

using namespace std::chrono_literals;

TcpEndpoint endpoint_of(const sockaddr_storage& a) {
  TcpEndpoint e;
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    e.v6 = true;
    std::memcpy(e.address.data(), &v6.sin6_addr, 16);
    e.port = ntohs(v6.sin6_port);
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    std::memcpy(e.address.data(), &v4.sin_addr, 4);
    e.port = ntohs(v4.sin_port);
  }
  return e;
}

// A listening socket on 127.0.0.1 (or ::ffff:127.0.0.1 on a dual-stack IPv6 socket, as a server bound to
// [::] sees IPv4 peers) with the connections it accepts.
class Listener {
 public:
  explicit Listener(bool dual_stack) {
    if (dual_stack) {
      fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
      int off = 0;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::listen(fd_, 8);
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = endpoint_of(a).port;
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

  // The owner the table gives for the next connection's peer, as seen from the accepted end.
  Result<UserId> next_peer_owner() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return fail("no connection came");
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return fail("accept failed");
    sockaddr_storage local{}, remote{};
    socklen_t ll = sizeof local, rl = sizeof remote;
    ::getsockname(conn, reinterpret_cast<sockaddr*>(&local), &ll);
    ::getpeername(conn, reinterpret_cast<sockaddr*>(&remote), &rl);
    auto owner = loopback_peer_uid(endpoint_of(local), endpoint_of(remote));
    ::close(conn);
    return owner;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

int connect_here(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST(LoopbackPeerOwner, TheTableNamesTheAccountOfEachPeerSocket) {
  ASSERT_EQ(::geteuid(), 0u) << "connecting from another account needs root (as CI runs)";
  for (bool dual_stack : {false, true}) {
    SCOPED_TRACE(dual_stack ? "IPv6 socket, IPv4 peer" : "IPv4 socket");
    Listener listener(dual_stack);
    const int own = connect_here(listener.port());
    auto mine = listener.next_peer_owner();
    ::close(own);
    ASSERT_TRUE(mine) << mine.error().full_text();
    EXPECT_EQ(*mine, current_user_id());

    test::OtherAccountClient other(listener.port(), "", 60s);
    auto theirs = listener.next_peer_owner();
    auto outcome = other.finish(60s);
    ASSERT_EQ(outcome.step, "");
    ASSERT_TRUE(theirs) << theirs.error().full_text();
    EXPECT_EQ(*theirs, test::kOtherAccount);
  }
}

TEST(LoopbackPeerOwner, APeerThatIsNotInTheTableIsAnError) {
  Listener listener(false);
  TcpEndpoint local;
  local.address = {127, 0, 0, 1};
  local.port = listener.port();
  TcpEndpoint nobody = local;
  nobody.port = 1;  // no connection to the listener comes from port 1
  EXPECT_FALSE(loopback_peer_uid(local, nobody));
  TcpEndpoint v6 = nobody;
  v6.v6 = true;
  v6.address = {};
  v6.address[15] = 1;  // ::1 against an IPv4 end
  EXPECT_FALSE(loopback_peer_uid(local, v6));
}

// A peer that sends and closes before the server gets to it leaves a socket with no program behind it,
// which the table reports as root's whoever made it: it names no owner at all, so that a server running as
// root never takes another account's request for its own.
TEST(LoopbackPeerClosed, ASocketItsProgramClosedNamesNoOwner) {
  ASSERT_EQ(::geteuid(), 0u) << "connecting from another account needs root (as CI runs)";
  for (bool dual_stack : {false, true}) {
    SCOPED_TRACE(dual_stack ? "IPv6 socket, IPv4 peer" : "IPv4 socket");
    Listener listener(dual_stack);
    ::close(connect_here(listener.port()));
    auto own = listener.next_peer_owner();
    EXPECT_FALSE(own) << "a closed socket of this account was named " << (own ? *own : 0);

    // The other account's program has ended before the connection is even accepted.
    test::OtherAccountClient other(listener.port(), "POST /x HTTP/1.1\r\nHost: h\r\n\r\n", 60s, true);
    auto outcome = other.finish(60s);
    ASSERT_EQ(outcome.step, "");
    auto theirs = listener.next_peer_owner();
    EXPECT_FALSE(theirs) << "the other account's closed socket was named " << (theirs ? *theirs : 0);
    if (!theirs) {
      EXPECT_NE(theirs.error().message().find("closed"), std::string::npos) << theirs.error().message();
    }

    // A live peer is still named, also one that has shut its sending side after its request: the refusal
    // is of the closed socket, not of the listener.
    const int live = connect_here(listener.port());
    auto mine = listener.next_peer_owner();
    ::close(live);
    ASSERT_TRUE(mine) << mine.error().full_text();
    EXPECT_EQ(*mine, current_user_id());
    const int half = connect_here(listener.port());
    ::shutdown(half, SHUT_WR);
    auto half_closed = listener.next_peer_owner();
    ::close(half);
    ASSERT_TRUE(half_closed) << half_closed.error().full_text();
    EXPECT_EQ(*half_closed, current_user_id());
  }
}

}  // namespace
}  // namespace tarvo::platform
