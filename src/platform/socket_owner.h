#pragma once
// Which local account owns the far end of a TCP connection over loopback. A server on 127.0.0.1 is reachable
// by every account of the machine; asking the system's socket table who made the peer socket is what tells
// the user's own programs (browser, web view, tunnel) from another account's.
#include <array>
#include <cstdint>

#include "common/result.h"

namespace tarvo::platform {

// One end of a TCP connection: an IPv4 address in the first four bytes (network order) or an IPv6 one.
struct TcpEndpoint {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;  // host order
};

using UserId = std::uint32_t;

// The account this process runs as (the one its own sockets are recorded under).
UserId current_user_id();

// The account that owns the socket at the other end of the connection this process holds between `local`
// (its own end) and `remote`. An error when the system's table has no such socket (the peer is gone, or is
// on another machine), when the socket is no longer connected or held by a program (a closed socket lingers
// in the table as root's, whoever made it; one that has only shut its sending side is still held), or when
// the table cannot be read.
Result<UserId> loopback_peer_uid(const TcpEndpoint& local, const TcpEndpoint& remote);

}  // namespace tarvo::platform
