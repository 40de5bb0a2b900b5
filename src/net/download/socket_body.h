#pragma once
// The rest of an answer's body on its connection (HttpAheadAnswer::body, ServerResponse::body_socket): a
// relay reads it straight into the buffer it writes from, on one thread, instead of taking it from a
// reader that copied it and handed it over in pieces.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sockaddr;

namespace tarvo::net {

// A relayed body's socket to a peer on this machine gets a receive buffer of this size: a few of the
// relay's 1 MiB reads, so that a peer that writes in small pieces never waits on a full window while the
// relay writes out what it read (at 512 KiB a threaded server writing 64 KiB pieces stalled on it and took
// a tenth longer over 64 MiB), and still far short of the tens of MiB the kernel would grow the window to,
// which lets a fast peer run so far ahead that each byte is read back from memory. Set before the
// connection is made where it can be, so that the window never has to grow to it.
inline constexpr int kLocalRelayReceiveBuffer = 4 << 20;
// How long a thread watches its socket to a peer on this machine for bytes it has just asked for (an
// answer's head, a relayed body's first bytes) before it sleeps: such a peer usually answers well within
// it, and the wake-up that would follow can take a millisecond on a busy machine.
inline constexpr std::chrono::microseconds kLocalPeerWatch{200};
// Whether `address` is a loopback address (IPv4, IPv6, or IPv4 mapped into IPv6).
bool is_loopback_address(const sockaddr* address);
// Whether the peer of the connected socket `fd` is on this machine.
bool peer_is_local(int fd);
// Gives `fd` the receive buffer of a relayed body from a peer on this machine.
void set_local_relay_receive_buffer(int fd);
// How long since a kept body's socket last received bytes, as the kernel counts it; none where it cannot
// tell, or while bytes wait unread on it (those are its reader's lag, not the peer's silence).
std::optional<std::chrono::milliseconds> socket_quiet_for(int fd);

// `before`, the body bytes already received, then exactly `remaining` more bytes on `fd`.
struct HttpSocketBody {
  HttpSocketBody() = default;
  HttpSocketBody(HttpSocketBody&& other) noexcept;
  HttpSocketBody& operator=(HttpSocketBody&& other) noexcept;
  ~HttpSocketBody();  // closes `fd` unless released
  // The descriptor, no longer closed by this.
  int release() { return std::exchange(fd, -1); }

  int fd = -1;  // a descriptor of the connection of the caller's own (close-on-exec)
  std::uint64_t remaining = 0;
  std::vector<std::string> before;
  // When set, asked before each buffer of the body goes out: false breaks the body off there (the account
  // that asked for it is no longer the one signed in, say), as a source that fails does.
  std::function<bool()> still_allowed;
  // When set, called once every byte was read and written out and `fd` closed (the connection may carry
  // another request).
  std::function<void()> ended_whole;
};

}  // namespace tarvo::net
