#pragma once
// A plain GET on a connection opened ahead (ConnectionAhead) to a peer on this machine, its request
// written and its answer's head read right here on the caller's thread, with no curl transfer between:
// setting one up, its loop and the hand-over of its socket cost a relay more than the peer takes to answer.
// Kept are an answer a relay takes by its socket (a 2xx of HTTP/1.1 with a declared length and no
// transfer coding), and an error answer (4xx, 5xx) of a declared length of at most 1 MiB, its body read
// whole; for any other answer the connection is closed and the caller asks again by curl's road, which
// follows redirects and decodes chunks. A GET asked twice changes nothing.
#include <chrono>
#include <memory>
#include <optional>

#include "common/async/task_fwd.h"
#include "net/http_client.h"
#include "net/socket_body.h"

namespace tarvo::net {

class ConnectionAhead;

// The answer's connection, open while this lives (its body's descriptor is a duplicate the reader owns).
// Without a byte for the exchange's idle time (nothing waiting unread on it either) it is shut down, as a
// transfer's handed-over socket is; abort() shuts it down at once. Either ends a read of the body's
// descriptor.
class HttpAheadLink {
 public:
  struct State;  // the connection's descriptor and its idle watch (the exchange makes it)
  explicit HttpAheadLink(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~HttpAheadLink();
  HttpAheadLink(const HttpAheadLink&) = delete;
  HttpAheadLink& operator=(const HttpAheadLink&) = delete;
  void abort();  // any thread

 private:
  std::shared_ptr<State> state_;
};

struct HttpAheadAnswer {
  HttpResponseHead head;
  // The bytes that came with the head, then the rest on the connection; an error answer's whole body in
  // one piece, nothing left on the connection.
  HttpSocketBody body;
  std::shared_ptr<HttpAheadLink> link;
};

// `request` (a GET without a body, cancel token or overall timeout, from `client`, which sets no proxy for
// it) sent on `ahead`'s connection once that is made, its head awaited for the request's or client's head
// timeout. nullopt: curl's road is the one (nothing was sent, or the answer was another kind and its
// connection is closed); an error: the exchange failed after its request went (its head did not come in
// time, or came malformed).
async::Task<HttpResult<std::optional<HttpAheadAnswer>>> get_on_connection_ahead(HttpClient client,
                                                                                HttpRequest request,
                                                                                std::shared_ptr<ConnectionAhead> ahead);

}  // namespace tarvo::net
