#pragma once
// Noticing that the peer of a connection left while its answer is still being made or relayed (a page
// that closes a download while the cloud is silent): the waits of the answer watch the cloud's side only,
// and a connection that is never written to again would otherwise stay open until their deadlines.
#include <boost/asio/ip/tcp.hpp>

#include "common/async/task_fwd.h"

namespace tarvo::net {

// Ends when `socket`'s peer has closed its side or the connection failed; it never reads a byte of it. A
// peer whose next request already waits unread is looked at by its hang-up alone, a few times a second.
// Other waits on the socket may run beside it (a write's, whose limit cancels them all: the watch goes on).
async::Task<void> until_peer_leaves(boost::asio::ip::tcp::socket& socket);

}  // namespace tarvo::net
