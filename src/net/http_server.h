#pragma once
// The HTTP/1.1 server core: a loopback TCP listener, one coroutine per connection with keep-alive, the
// WebSocket upgrade of a request whose answer asks for it, and a graceful drain when the shutdown signal
// completes. Requests and answers are plain values here; Beast stays inside http_server.cpp.
//
//   auto listener = TcpListener::bind(executor, "127.0.0.1", 0, 128);
//   Status end = co_await serve_http(std::move(*listener), handler, shutdown, {});
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "net/http_headers.h"
#include "net/download/socket_body.h"

namespace tarvo::net {

class ConnectionAhead;

// What a new connection's request line asks of it before the request is admitted (HttpServerOptions::
// ahead_of_request). Nothing is sent on `connection` before the request's own checks pass.
struct AheadOfRequest {
  // A connection to the peer the request's route will ask, opening while the request is admitted. It may
  // come prepared (ConnectionAhead::prepare): the server starts its connect once it has handed the
  // connection on.
  std::shared_ptr<ConnectionAhead> connection;
  // Where the connection is served from its admission on instead of a strand of the pool: an executor of
  // one thread, so that the route's exchange with its peer and the answer's writes run there without a
  // hand-off between threads. Such a connection closes after that request's answer, so no later request
  // of it runs on that thread.
  std::optional<async::Executor> executor;
};

// The deepest listen queue the system allows: a burst of connects (a peer reconnecting thousands of times)
// waits there instead of having its SYNs dropped, which would cost every other connect a retry of 1 s or more.
inline constexpr int kDeepestListenQueue = 4096;

// A bound, listening TCP socket registered with an executor.
class TcpListener {
 public:
  // Binds `address` (an IP literal) on `port` (0: the system chooses) and listens with `backlog`. The
  // error text is the operating system's ("Address already in use").
  static Result<TcpListener> bind(async::Executor executor, const std::string& address, std::uint16_t port,
                                  int backlog);
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  ~TcpListener();

  // "127.0.0.1:51234" ("[::1]:51234" for IPv6).
  Result<std::string> local_address() const;
  std::uint16_t port() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit TcpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ServerRequest {
  std::string method;  // as sent: "GET", "OPTIONS", ...
  std::string target;  // the request target as sent
  std::string path;    // the target up to "?", still percent-encoded
  std::optional<std::string> query;  // after "?", none when the target has no "?"
  unsigned version = 11;             // 10 or 11
  HttpHeaders headers;
  std::string body;
  // The body was not read: it is larger than the server's body limit, or unreadable for `body_error`.
  bool body_too_large = false;
  std::optional<std::string> body_error;
  // Raw (still percent-encoded) values of the matched route's parameters, in path order.
  std::vector<std::pair<std::string, std::string>> params;
  // The prefixes of the nested routers the route was mounted under ("/api/v1"); `path` is then what is left
  // after them. Empty for a route of the outermost router.
  std::string nest_path;
  // What the request line asked of the connection before the request was admitted (a connection opened
  // ahead, the thread the connection is served on): its connection is taken by the route that asks that
  // peer, and sends nothing before the route's own checks pass; dropped with the request otherwise, which
  // closes it.
  AheadOfRequest ahead;
};

// The server side of an upgraded connection. Pings are answered by the WebSocket layer itself.
class ServerWebSocket {
 public:
  enum class Kind { text, binary, close };
  struct Message {
    Kind kind = Kind::text;
    std::string data;
  };

  // Sends one text message and waits until it is written.
  async::Task<Status> send_text(std::string text);
  // The next data message, a Close from the peer (kind close), or an error when the connection failed or
  // ended.
  async::Task<Result<Message>> read();
  // Sends a Close frame with `code` and `reason` and waits for the peer's Close (a pending read() then
  // sees kind close). Wrap it in a deadline: a peer that never answers keeps it waiting.
  async::Task<Status> close(std::uint16_t code, std::string reason);
  // Drops the connection at once: a pending read() ends with an error. Call it from the connection's task
  // (or a task on its executor) before that task returns while another task still reads.
  void abort();

  struct Impl;
  explicit ServerWebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// A body handed out piece by piece: the next piece, none at its end, or an error, which breaks the connection
// off (the peer sees a body cut short).
using ServerBodySource = std::function<async::Task<Result<std::optional<std::string>>>()>;

struct ServerResponse {
  std::uint16_t status = 200;
  HttpHeaders headers;
  std::string body;
  // When set, the body is this source's pieces instead of `body`, each written as it comes, so an answer
  // of any size passes with one piece in memory. With `body_length` it goes out with that Content-Length
  // (a source that gives more or fewer bytes breaks the connection off); without, chunked (HTTP/1.0: until
  // the connection closes). A piece is awaited without a deadline: the source keeps its own.
  ServerBodySource body_source;
  std::optional<std::uint64_t> body_length;
  // When set, each piece of `body_source` comes back here once written, so that the source can fill the
  // same buffer again instead of allocating the next one.
  std::function<void(std::string)> body_recycle;
  // With `body_source` and `body_length`: the body's rest on a peer's connection (a relay of its answer),
  // asked for first. What it gives is relayed from that socket to the connection's on the writing thread
  // alone (`before` written first), in place of the source's pieces; none leaves them to the source. A
  // socket that ends early, or a body whose `still_allowed` turns false, breaks the connection off, as a
  // failing source does.
  std::function<async::Task<std::optional<HttpSocketBody>>()> body_socket;
  // Where `body_source` is read and its pieces written instead of the connection's strand: an executor of
  // one thread, so that a long body's every piece is taken and written without a hand-off between the
  // pool's threads. The connection comes back to its strand once the body is out.
  std::optional<async::Executor> body_executor;
  // With `body_executor`: the answer itself is made there, by this, once the connection has moved there,
  // and written there as it comes (streamed or plain); this answer's other fields then stand for nothing.
  // So a route whose answer waits on a peer (a download's head) and then streams it runs on one thread
  // from that wait to its last byte, with no hand-off back to the connection's strand between. A HEAD
  // request, or an answer without `body_executor`, has it made on the connection's strand instead.
  std::function<async::Task<ServerResponse>()> answer_there;
  // On a 101 answer: the task that takes the connection once it has been switched to a WebSocket (the
  // answer's headers, e.g. Sec-WebSocket-Protocol, go into the upgrade answer). It runs on the
  // connection's own task (or on `upgrade_executor`); the server closes the socket when it returns or when
  // the server drains.
  std::function<async::Task<void>(ServerWebSocket)> on_upgrade;
  // Where the switched connection runs instead of the connection's strand: an executor of one thread (the
  // runtime's lane), so that a connection that waits for each message to leave is not queued behind the
  // rest of the server.
  std::optional<async::Executor> upgrade_executor;
  // The largest message the switched socket accepts; a larger one closes it with 1009. Reserved from the
  // server's WebSocket input budget for the life of the socket, so a socket that needs more streams it.
  std::size_t max_ws_message_bytes = 1024 * 1024;
  // How long the switched socket may hear nothing from its peer. After half of it without a frame the server
  // sends a Ping (which a reading peer answers at once); a peer that has sent nothing by the end is dropped,
  // also while a message to it waits to be written because it does not read. Unset: no limit.
  std::optional<std::chrono::milliseconds> ws_idle_timeout;
};

using HttpHandler = std::function<async::Task<ServerResponse>(ServerRequest)>;

struct HttpServerOptions {
  // Bodies above this are not read: the request arrives with body_too_large and the connection closes
  // after the answer.
  std::size_t max_body_bytes = 2 * 1024 * 1024;
  // A head must be complete this long after its first byte (and a new connection must start one within
  // it); a body must arrive within `body_timeout`; an answer must be taken within `write_timeout`. A
  // connection that misses one is closed.
  std::chrono::milliseconds head_timeout{30'000};
  std::chrono::milliseconds body_timeout{60'000};
  std::chrono::milliseconds write_timeout{30'000};
  // A keep-alive connection waiting for its next request is closed after this.
  std::chrono::milliseconds idle_timeout{60'000};
  // Connections beyond this many are answered 503 and closed. When every place is taken, a connection that
  // waits idle for its next request is closed to make room first, then one whose request has sent only its
  // first piece, then one whose request is still arriving: in each the one longest without a byte. A request
  // that has arrived whole keeps its place.
  std::size_t max_connections = 4096;
  // Switched sockets together take at most `max_connections` less this many places (less a quarter of them
  // where that is fewer): the rest stays for requests, so that no number of open sockets, idle or not
  // reading, leaves a request unanswered. An upgrade beyond that is answered 503.
  std::size_t http_reserve = 256;
  // Serves only connections whose peer socket belongs to the account this process runs as (read from the
  // system's socket table); any other is answered 403 before its request is parsed or served, and closed
  // (what its request line asked ahead_of_request for is closed with it, nothing sent).
  bool own_account_peers_only = false;
  // Asked with a new connection's request line (method and target as sent) as soon as its first bytes are
  // read, before the peer's account is checked and the request parsed: what the request's route wants
  // under way meanwhile. It rides on the request (ServerRequest::ahead); a connection refused drops it,
  // closing its connection with nothing sent. Nothing for most requests.
  std::function<AheadOfRequest(std::string_view method, std::string_view target)> ahead_of_request;
  // What all switched sockets together may hold of incoming messages (the sum of their message limits); an
  // upgrade beyond it is answered 503.
  std::size_t ws_input_budget_bytes = 64 * 1024 * 1024;
};

// Accepts on `listener` and serves each connection on its own task until `shutdown` completes; then stops
// accepting, lets every connection finish the exchange in progress, closes idle and upgraded connections,
// and returns once all are gone. An accept failure other than a transient one ends serving with an error.
async::Task<Status> serve_http(TcpListener listener, HttpHandler handler, std::function<async::Task<void>()> shutdown,
                               HttpServerOptions options);

// A request head the server answers itself, without asking the handler: 431 for a head over its 64 KiB
// limit, 400 for a malformed one, a target in absolute or authority form, or a second Host or Origin field.
// A folded field line (obs-fold) reaches the handler joined by one space.
struct HeadRefusal {
  std::uint16_t status = 400;
  std::string text;
};
// What the server makes of the head in `bytes` (up to its blank line; anything after it is not read): the
// request without its body, or the refusal. Neither when `bytes` ends before the head does.
struct ParsedHead {
  std::optional<ServerRequest> request;
  std::optional<HeadRefusal> refusal;
};
ParsedHead parse_request_head(std::string_view bytes);

// The text a WebSocket upgrade request fails on, as (status, plain-text reason), checked in the usual order:
// method GET, "Connection: upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13", a Sec-WebSocket-Key.
std::optional<std::pair<std::uint16_t, std::string>> websocket_upgrade_rejection(const ServerRequest& request);

}  // namespace tarvo::net
