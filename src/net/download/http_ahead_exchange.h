#pragma once
// A plain GET on a connection opened ahead (ConnectionAhead), its request written and its answer's head
// read right here on the caller's thread, with no curl transfer between: setting one up and its loop cost a
// relay more than the peer takes to answer. An https peer is reached on the same road: a client TLS
// handshake under the connect deadline (the system's trust, the host checked, sessions resumed per origin)
// before a byte of the request, then the request, the head and the body through the session; a
// connection whose answer was read to its end, plain or TLS, is kept for the origin's next request. Once its
// request went, every answer is this road's, so nothing is asked twice: a redirect is followed here (to
// another http or https address on a connection of its own, resolving a name off the caller's thread; only
// one through a proxy is handed on as the request curl's road is to send), within the request's head deadline and curl's own rules (301,
// 302, 303, 307 and 308 with a Location, at most the client's max_redirects, the Authorization and Cookie
// fields kept for the first origin only); a plain 2xx body of a declared length is kept on its socket for a
// relay (a TLS one is decrypted by HttpAheadBodyReader straight into its pieces), a chunked one or one that ends with its connection is read and decoded by HttpAheadBodyReader;
// any other answer comes with its body read whole (its first MiB).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/async/task_fwd.h"
#include "net/http_client.h"
#include "net/download/socket_body.h"

namespace tarvo::net {

class ConnectionAhead;

// The answer's connection, open while this lives (its body's descriptor is a duplicate the reader owns).
// Without a byte for the exchange's idle time (nothing waiting unread on it either) it is shut down;
// abort() shuts it down at once. Either ends a read of the body's descriptor.
class HttpAheadLink {
 public:
  struct State;  // the connection's descriptor and its idle watch (the exchange makes it)
  explicit HttpAheadLink(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~HttpAheadLink();
  HttpAheadLink(const HttpAheadLink&) = delete;
  HttpAheadLink& operator=(const HttpAheadLink&) = delete;
  void abort();  // any thread
  // Whether the answer came through a TLS session: its body is only read through it (no relay by socket).
  bool tls() const;
  // Whether that session resumed one of an earlier connection to the same origin (no full handshake).
  bool resumed() const;
  // Whether the connection was kept from an earlier answer read to its end (no connect, no handshake).
  bool kept() const;

 private:
  friend class HttpAheadBodyReader;
  std::shared_ptr<State> state_;
};

// How the body on the connection ends.
enum class HttpAheadFraming {
  length,   // `body.remaining` bytes after `body.before`: a relay may take it by its socket
  chunked,  // chunks, `body.before` holding the raw bytes that came with the head
  close,    // the connection's end, `body.before` as it came
};

namespace detail {
struct AheadChunks;  // the chunked body's decoder
}  // namespace detail

struct HttpAheadAnswer {
  HttpAheadAnswer();
  ~HttpAheadAnswer();
  HttpAheadAnswer(HttpAheadAnswer&&) noexcept;
  HttpAheadAnswer& operator=(HttpAheadAnswer&&) noexcept;

  HttpResponseHead head;
  // The bytes that came with the head, then the rest on the connection; an answer other than a 2xx
  // comes with its whole body (its first MiB) decoded in one piece, nothing left on the connection.
  HttpSocketBody body;
  HttpAheadFraming framing = HttpAheadFraming::length;
  std::shared_ptr<HttpAheadLink> link;
  std::unique_ptr<detail::AheadChunks> chunks;  // chunked framing: where the decoding stands
  // A redirect to a URL this road does not reach (one through a proxy): the request to send
  // there by curl's road, its head deadline what is left of the first one's; `head` is the redirect's.
  std::optional<HttpRequest> elsewhere;
  int redirects_left = 0;  // for `elsewhere`
};

// `request` (a GET without a body, cancel token or overall timeout, from `client`, which sets no proxy for
// it) sent on `ahead`'s connection once that is made (a named one is resolved and connected here), its
// head awaited for the request's or client's head timeout. nullopt: curl's road is the one, as nothing was
// sent (the request does not fit this road, or the connection was not started or could not be made); an
// error: the TLS handshake failed (kind `connect`: an untrusted certificate, a wrong host name, no
// handshake in time; nothing of the request was sent, and nothing is sent in plain instead), or the
// exchange failed after its request went (no head in time, a head or body that is no HTTP, the
// connection broken off before the head, too many redirects, a redirect's connect failing).
async::Task<HttpResult<std::optional<HttpAheadAnswer>>> get_on_connection_ahead(HttpClient client,
                                                                                HttpRequest request,
                                                                                std::shared_ptr<ConnectionAhead> ahead);

// The body of an answer kept by get_on_connection_ahead, piece by piece, decoded, whatever its framing:
// the bytes that came with the head first, then reads of the connection, each waited for `idle` at most.
class HttpAheadBodyReader {
 public:
  explicit HttpAheadBodyReader(HttpAheadAnswer& answer);
  ~HttpAheadBodyReader();
  HttpAheadBodyReader(const HttpAheadBodyReader&) = delete;
  HttpAheadBodyReader& operator=(const HttpAheadBodyReader&) = delete;
  // A piece, nullopt at the body's end, or an error: the connection broke off or was cut short (kind
  // `read`), went quiet for `idle` (`timeout`), or its chunks are no HTTP (`malformed`).
  async::Task<HttpResult<std::optional<std::string>>> next(std::chrono::milliseconds idle);
  // Whether no piece was given yet.
  bool untouched() const { return given_ == 0 && !socket_; }
  // A piece whose bytes are used, for the next one to be read into (no new buffer per piece).
  void give_back(std::string piece) { spare_ = std::move(piece); }

 private:
  // The body read to its end: its connection may be kept for another request (HttpAheadLink::State).
  void ended_cleanly();
  HttpAheadAnswer& answer_;
  struct Socket;
  std::unique_ptr<Socket> socket_;
  std::string raw_;  // chunked: bytes read and not decoded yet
  std::string spare_;
  std::size_t given_ = 0;
  bool done_ = false;
  bool ended_ = false;  // TLS: the session's end came with the bytes of the last piece
};

}  // namespace tarvo::net
