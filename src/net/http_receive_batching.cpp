#include "net/http_receive_batching.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "net/http_stream_handoff.h"

namespace tarvo::net::detail {

namespace {

// Batched receives (HttpClientOptions::batch_receives). On loopback every wake of the receiver and every
// small receive costs the sender as well (the acknowledgements each brings are processed beside its
// sends), and a reader faster than its sender wakes for nearly every segment. Once a bulk receive shows a
// large body under way with its reader behind (a whole buffer waiting for it, so that holding the receives
// holds nobody), the socket's receive low mark holds the wake until half a MiB waits, which
// receives of kBatchedReceive take in one curl call. A sender that stops is waited for kBatchWait at most;
// the last MiB of a declared length is not held (a low mark above what is still to come would wait for
// bytes that never come), nor is a transfer about to pause, and the mark is lowered again before the
// connection can serve another exchange.
constexpr int kBatchLowMark = 512 * 1024;
constexpr std::uint64_t kBatchTail = 1u << 20;

void set_receive_low_mark(curl_socket_t fd, int bytes) {
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

}  // namespace

// A closed socket's number may already be another's: only one curl still has open is lowered.
void end_batching(Transfer& t) {
  if (t.batch_socket == CURL_SOCKET_BAD) return;
  if (std::find(t_open_sockets.begin(), t_open_sockets.end(), t.batch_socket) != t_open_sockets.end())
    set_receive_low_mark(t.batch_socket, 1);
  t.batch_socket = CURL_SOCKET_BAD;
}

namespace {

int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

}  // namespace

// The socket a transfer is received from: curl tells a running transfer's ports, not its socket, so it is
// the one of this thread's open sockets with those ports at both ends.
curl_socket_t socket_of(Transfer& t) {
  long local = 0, peer = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_LOCAL_PORT, &local) != CURLE_OK ||
      curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_PORT, &peer) != CURLE_OK || local <= 0 || peer <= 0)
    return CURL_SOCKET_BAD;
  for (const curl_socket_t fd : t_open_sockets) {
    sockaddr_storage here{}, there{};
    socklen_t here_size = sizeof here, there_size = sizeof there;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&here), &here_size) == 0 && port_of(here) == local &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&there), &there_size) == 0 && port_of(there) == peer)
      return fd;
  }
  return CURL_SOCKET_BAD;
}

void tune_batching(Transfer& t, std::size_t len, bool pausing) {
  const bool tail = t.body_end && (t.received >= *t.body_end || *t.body_end - t.received < kBatchTail);
  if (t.batch_socket != CURL_SOCKET_BAD) {
    if (tail || pausing) end_batching(t);
    return;
  }
  if (tail || pausing || len < kBulkReceive) return;
  {
    // A reader with nothing but the buffer being filled is waiting for it: holding the receives would
    // hold it too. One behind has a whole buffer to write meanwhile.
    std::lock_guard lock(t.mutex);
    if (t.chunks.size() < 2) return;
  }
  const curl_socket_t fd = socket_of(t);
  if (fd == CURL_SOCKET_BAD) return;
  set_receive_low_mark(fd, kBatchLowMark);
  t.batch_socket = fd;
}

}  // namespace tarvo::net::detail
