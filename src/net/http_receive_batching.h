#pragma once
// Batched receives (HttpClientOptions::batch_receives): while a large body comes in bulk, its socket's
// receive low mark holds the transfer thread's wake until half a MiB waits, so that one curl call takes
// what would otherwise be dozens of small receives, each waking the thread and costing the sender an
// acknowledgement beside its sends.
#include <cstddef>

#include "net/http_transfer.h"

namespace tarvo::net::detail {

// The receive size of a batching transfer (curl's buffer), a quarter MiB.
inline constexpr long kBatchedReceive = 256L * 1024;
// How long a batching transfer waits for a sender that stopped before its socket wakes at every byte again:
// bytes that came before a pause reach the reader within about this much more than they would unbatched.
inline constexpr std::chrono::microseconds kBatchWait{250};

// The socket a running transfer receives from (curl tells its ports, not its socket); CURL_SOCKET_BAD when
// none of this thread's open sockets has them. On the thread that drives it.
curl_socket_t socket_of(Transfer& t);
// The socket wakes its reader at every byte again, unless curl has let go of it.
void end_batching(Transfer& t);
// After a receive of `len` bytes of a batching transfer: raises the low mark once the body comes in bulk,
// lowers it for the body's tail and for a transfer that is to pause.
void tune_batching(Transfer& t, std::size_t len, bool pausing);

}  // namespace tarvo::net::detail
