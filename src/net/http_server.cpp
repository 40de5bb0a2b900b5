#include "net/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/async/notify.h"
#include "common/async/oneshot.h"
#include "common/async/runtime.h"
#include "common/async/select.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "net/download/connection_ahead.h"
#include "net/download/peer_left.h"
#include "net/download/socket_relay.h"
#include "net/socket_flags.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/socket_owner.h"
#include "platform/thread_latency.h"

namespace tarvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using async::Task;

namespace {

// A plain answer this large is followed by a trim of the allocator once it is written.
constexpr std::size_t kLargeAnswerBytes = 1024 * 1024;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable_t<async::Executor>{});
using Stream = beast::tcp_stream;
using WsStream = websocket::stream<Stream>;

bool iequals(std::string_view a, std::string_view b) { return header_name_equals(a, b); }

// Whether the comma-separated header value lists `token` (ASCII case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (iequals(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// ---- listener ----

struct TcpListener::Impl {
  explicit Impl(async::Executor ex) : acceptor(std::move(ex)) {}
  // The port is closed to confined commands for as long as it is served.
  ~Impl() { platform::forget_served_port(served_port); }
  tcp::acceptor acceptor;
  std::uint16_t served_port = 0;
};

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;
TcpListener::~TcpListener() = default;

Result<TcpListener> TcpListener::bind(async::Executor executor, const std::string& address, std::uint16_t port,
                                      int backlog) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return fail(ec.message());
  auto impl = std::make_unique<Impl>(std::move(executor));
  tcp::endpoint endpoint(ip, port);
  open_close_on_exec(impl->acceptor, endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(backlog, ec);
  if (ec) {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    return tl::unexpected(Error::os(ec.message(), ec.value()));
  }
  impl->served_port = impl->acceptor.local_endpoint(ec).port();
  platform::note_served_port(impl->served_port);
  return TcpListener(std::move(impl));
}

Result<std::string> TcpListener::local_address() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message());
  auto ip = endpoint.address();
  std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

std::uint16_t TcpListener::port() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

// ---- WebSocket side of a switched connection ----

struct ServerWebSocket::Impl {
  WsStream* ws = nullptr;
};

Task<Status> ServerWebSocket::send_text(std::string text) {
  impl_->ws->text(true);
  auto [ec, n] = co_await impl_->ws->async_write(asio::buffer(text), kUseTuple);
  (void)n;
  if (ec) co_return fail(ec.message());
  co_return Status{};
}

Task<Result<ServerWebSocket::Message>> ServerWebSocket::read() {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await impl_->ws->async_read(buffer, kUseTuple);
  (void)n;
  if (ec == websocket::error::closed) co_return Message{Kind::close, {}};
  if (ec) co_return fail(ec.message());
  Message m;
  m.kind = impl_->ws->got_text() ? Kind::text : Kind::binary;
  m.data = beast::buffers_to_string(buffer.data());
  co_return m;
}

Task<Status> ServerWebSocket::close(std::uint16_t code, std::string reason) {
  websocket::close_reason why(code);
  why.reason = std::move(reason);
  auto [ec] = co_await impl_->ws->async_close(why, kUseTuple);
  if (ec) co_return fail(ec.message());
  co_return Status{};
}

void ServerWebSocket::abort() {
  boost::system::error_code ec;
  beast::get_lowest_layer(*impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(*impl_->ws).socket().close(ec);
}

// ---- upgrade validation ----

std::optional<std::pair<std::uint16_t, std::string>> websocket_upgrade_rejection(const ServerRequest& request) {
  if (request.method != "GET") return std::pair<std::uint16_t, std::string>{405, "Request method must be `GET`"};
  auto connection = request.headers.get("connection");
  if (!connection || !has_token(*connection, "upgrade"))
    return std::pair<std::uint16_t, std::string>{400, "Connection header did not include 'upgrade'"};
  auto upgrade = request.headers.get("upgrade");
  if (!upgrade || !iequals(*upgrade, "websocket"))
    return std::pair<std::uint16_t, std::string>{400, "`Upgrade` header did not include 'websocket'"};
  auto version = request.headers.get("sec-websocket-version");
  if (!version || *version != "13")
    return std::pair<std::uint16_t, std::string>{400, "`Sec-WebSocket-Version` header did not include '13'"};
  if (!request.headers.contains("sec-websocket-key"))
    return std::pair<std::uint16_t, std::string>{400, "`Sec-WebSocket-Key` header missing"};
  return std::nullopt;
}

// ---- serving ----


namespace {

// The switched side of a connection. Used only on `executor`: the connection's strand, or the executor the
// answer moved the connection to.
struct WsSlot {
  explicit WsSlot(async::Executor e) : executor(std::move(e)) {}
  async::Executor executor;
  WsStream* ws = nullptr;
  bool stop = false;
};

enum class ConnPhase { between_requests, reading_request, serving };

struct Conn;
// The connections that may give their place to a newcomer, the first to give it first.
using ConnQueue = std::list<Conn*>;

// One open connection as the server sees it while draining. Every member is used on the connection's
// strand only, but for those the accept loop reads too, and its place in the queues (under the core's lock).
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(async::Executor s) : strand(std::move(s)) {}
  async::Executor strand;      // a strand or a one-thread context: the coroutine and its stop take turns
  Stream* http = nullptr;      // while the connection speaks HTTP
  std::shared_ptr<WsSlot> ws;  // after the switch
  bool idle = true;  // waiting for the next request or its head (closed at once when the server drains)
  // Where the connection is in its exchange, read by the accept loop too: when every place is taken, one
  // that waits between requests gives its place first, then one whose request has sent no more than its
  // first piece (a partial head that stalled), then one whose request is arriving piece by piece; in each
  // the one longest without a byte first. So a request whose bytes keep arriving (the user's upload) is
  // never given up for peers that stall after their first bytes, however many of them reconnect, and
  // among requests that trickle the one that went quiet longest goes. A request that has arrived whole
  // keeps its place.
  std::atomic<ConnPhase> phase{ConnPhase::between_requests};
  ConnQueue* queue = nullptr;  // the queue it waits in (none while serving or picked), under the core's lock
  ConnQueue::iterator queued;
  int pieces = 0;  // pieces of the request under way read so far, under the core's lock
  std::atomic<bool> evicting{false};  // picked to make room: never picked twice
  bool stop = false;
};

struct Core {
  std::mutex mutex;
  bool stopping = false;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns;
  async::Notify gone;
  std::size_t ws_reserved = 0;  // the message limits of the switched sockets, summed
  std::size_t switched = 0;     // switched sockets open
  std::atomic<std::size_t> refusing{0};  // 503 answers still being written
  // The connections waiting between requests, those whose request has sent its first piece only, and
  // those whose request has sent more, each in the order of their last sign of life: the front of the first
  // that is not empty is the one a newcomer takes the place of, found without a scan.
  ConnQueue between_requests;
  ConnQueue first_piece;
  ConnQueue arriving;
};

// Under the core's lock.
void leave_queue(Conn& conn) {
  if (!conn.queue) return;
  conn.queue->erase(conn.queued);
  conn.queue = nullptr;
}
void join_queue_back(Core& core, Conn& conn, ConnPhase phase) {
  leave_queue(conn);
  if (phase == ConnPhase::serving) return;
  conn.queue = phase == ConnPhase::between_requests ? &core.between_requests : &core.first_piece;
  conn.queued = conn.queue->insert(conn.queue->end(), &conn);
}

// A request's phase begins; one under way begins with its first piece read.
void enter_phase(Core& core, Conn& conn, ConnPhase phase) {
  std::lock_guard lock(core.mutex);
  conn.phase.store(phase);
  conn.pieces = phase == ConnPhase::reading_request ? 1 : 0;
  join_queue_back(core, conn, phase);
}

// A piece of the request under way arrived: the connection goes to the back of its queue, from its second
// piece on to the queue of requests that are arriving.
void note_progress(Core& core, Conn& conn) {
  std::lock_guard lock(core.mutex);
  if (conn.queue != &core.first_piece && conn.queue != &core.arriving) return;
  ++conn.pieces;
  ConnQueue& to = conn.pieces >= 2 ? core.arriving : core.first_piece;
  to.splice(to.end(), *conn.queue, conn.queued);
  conn.queue = &to;
}

// Under the core's lock: the connection that gives its place to a newcomer, taken out of its queue, or none
// when every connection is serving.
std::shared_ptr<Conn> pick_to_evict(Core& core) {
  for (ConnQueue* queue : {&core.between_requests, &core.first_piece, &core.arriving}) {
    while (!queue->empty()) {
      Conn* conn = queue->front();
      leave_queue(*conn);
      if (!conn->evicting.exchange(true)) return conn->shared_from_this();
    }
  }
  return nullptr;
}

// A switched socket's place and its share of the WebSocket input budget, given back when the socket is
// gone.
class WsReservation {
 public:
  static std::optional<WsReservation> take(std::shared_ptr<Core> core, std::size_t bytes, std::size_t budget,
                                           std::size_t max_switched) {
    std::lock_guard lock(core->mutex);
    if (bytes > budget || core->ws_reserved > budget - bytes) return std::nullopt;
    if (core->switched >= max_switched) return std::nullopt;
    core->ws_reserved += bytes;
    ++core->switched;
    return WsReservation(std::move(core), bytes);
  }
  WsReservation(WsReservation&& other) noexcept : core_(std::move(other.core_)), bytes_(other.bytes_) {}
  WsReservation& operator=(WsReservation&&) = delete;
  ~WsReservation() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->ws_reserved -= bytes_;
    --core_->switched;
  }

 private:
  WsReservation(std::shared_ptr<Core> core, std::size_t bytes) : core_(std::move(core)), bytes_(bytes) {}
  std::shared_ptr<Core> core_;
  std::size_t bytes_ = 0;
};

// How many places switched sockets may take together: all but the reserve kept for requests.
std::size_t max_switched(const HttpServerOptions& options) {
  return options.max_connections - std::min(options.http_reserve, options.max_connections / 4);
}

// Closes `conn` if it still waits for its next request, or for the rest of one, when its strand gets to it.
void evict(const std::shared_ptr<Conn>& conn) {
  asio::post(conn->strand, [conn] {
    if (!conn->http || conn->phase == ConnPhase::serving) {
      conn->evicting = false;  // busy again: it may be picked another time
      return;
    }
    boost::system::error_code ec;
    conn->http->socket().shutdown(tcp::socket::shutdown_both, ec);
    conn->http->socket().close(ec);
  });
}

// The connection's two ends as the socket table knows them.
platform::TcpEndpoint table_endpoint(const tcp::endpoint& e) {
  platform::TcpEndpoint out;
  out.port = e.port();
  if (e.address().is_v6()) {
    out.v6 = true;
    const auto bytes = e.address().to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  } else {
    const auto bytes = e.address().to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.address.begin());
  }
  return out;
}

// Whether the peer socket of the connection between `local` and `remote` is this process's own account's;
// false when that cannot be told.
bool peer_is_own_account(const tcp::endpoint& local, const tcp::endpoint& remote) {
  auto owner = platform::loopback_peer_uid(table_endpoint(local), table_endpoint(remote));
  return owner && *owner == platform::current_user_id();
}

bool peer_is_own_account(const tcp::socket& socket) {
  boost::system::error_code lec, rec;
  const auto local = socket.local_endpoint(lec);
  const auto remote = socket.remote_endpoint(rec);
  if (lec || rec) return false;
  return peer_is_own_account(local, remote);
}

void stop_conn(const std::shared_ptr<Conn>& conn) {
  asio::post(conn->strand, [conn] {
    conn->stop = true;
    boost::system::error_code ec;
    if (conn->ws) {
      asio::post(conn->ws->executor, [slot = conn->ws] {
        slot->stop = true;
        if (!slot->ws) return;
        boost::system::error_code ec;
        beast::get_lowest_layer(*slot->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*slot->ws).socket().close(ec);
      });
    } else if (conn->http && conn->idle) {
      conn->http->socket().shutdown(tcp::socket::shutdown_both, ec);
      conn->http->socket().close(ec);
    }
  });
}

ServerRequest to_request(http::request<http::string_body>& in) {
  ServerRequest out;
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  auto q = out.target.find('?');
  if (q == std::string::npos) {
    out.path = out.target;
  } else {
    out.path = out.target.substr(0, q);
    out.query = out.target.substr(q + 1);
  }
  out.version = in.version();
  for (const auto& field : in) out.headers.add(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(in.body());
  return out;
}

// Pointers, not references: the callers own both and await at once.
// The body moves into the message written: the answer is not read again once it has gone out.
Task<boost::system::error_code> write_response(Stream* stream_ptr, ServerResponse* res_ptr, bool head,
                                               unsigned version, bool keep_alive) {
  Stream& stream = *stream_ptr;
  ServerResponse& res = *res_ptr;
  if (head) {
    http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
    for (const auto& [k, v] : res.headers.fields()) out.insert(k, v);
    if (res.body_source) {
      if (res.body_length) out.set(http::field::content_length, std::to_string(*res.body_length));
    } else if (res.status != 204 && res.status != 304 && res.status >= 200) {
      out.set(http::field::content_length, std::to_string(res.body.size()));
    }
    out.keep_alive(keep_alive);
    auto [ec, n] = co_await http::async_write(stream, out, kUseTuple);
    (void)n;
    co_return ec;
  } else {
    http::response<http::string_body> out{static_cast<http::status>(res.status), version};
    for (const auto& [k, v] : res.headers.fields()) out.insert(k, v);
    out.body() = std::move(res.body);
    // 1xx, 204 and 304 answers carry no length field.
    if (res.status >= 200 && res.status != 204 && res.status != 304) out.prepare_payload();
    out.keep_alive(keep_alive);
    auto [ec, n] = co_await http::async_write(stream, out, kUseTuple);
    (void)n;
    co_return ec;
  }
}

// A field line the general writer would copy as it is: a token name, a value of visible text without
// surrounding blanks (which it would trim), both well inside its size limits.
bool plain_field(std::string_view name, std::string_view value) {
  if (name.empty() || name.size() > 256 || value.size() > 8192) return false;
  for (const char c : name) {
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!token) return false;
  }
  if (!value.empty() &&
      (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t'))
    return false;
  for (const char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// The head of an answer with a body in memory, byte for byte as write_response would put it, into `out`
// (whose storage the connection reuses). False when the answer has something that writer handles itself: a
// status without a length, a framing field of the handler's, a repeated name (kept together there), a field
// it would trim or refuse. Such an answer goes the general way.
bool render_plain_head(const ServerResponse& res, unsigned version, bool keep_alive, std::string& out) {
  if (res.body_source || res.status < 200 || res.status > 999 || res.status == 204 || res.status == 304)
    return false;
  if (version != 10 && version != 11) return false;
  const auto& fields = res.headers.fields();
  if (fields.size() > 32) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    if (!plain_field(name, value)) return false;
    if (iequals(name, "content-length") || iequals(name, "connection") || iequals(name, "transfer-encoding"))
      return false;
    for (std::size_t j = 0; j < i; ++j)
      if (iequals(fields[j].first, name)) return false;
  }
  out.clear();
  out += version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(res.status);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : fields) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(res.body.size());
  out += "\r\n";
  // What keep_alive() leaves: 1.1 says only a close, 1.0 only a keep-alive.
  if (version == 11 && !keep_alive) out += "Connection: close\r\n";
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return true;
}

// Head and body in one gathered write. What the socket takes at once needs no operation of the scheduler
// (the usual case for a small answer); the rest is written as any other, under the write limit.
Task<boost::system::error_code> write_rendered(Stream* stream, const std::string* head,
                                               const std::string* body, std::size_t taken) {
  std::array<asio::const_buffer, 2> pieces{asio::buffer(*head), asio::buffer(*body)};
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(pieces);
  rest.consume(taken);
  auto [ec, n] = co_await asio::async_write(*stream, rest, kUseTuple);
  (void)n;
  co_return ec;
}

// How much of head and body the socket takes now without waiting; an error other than a full socket
// buffer ends the connection.
std::size_t write_now(Stream& stream, const std::string& head, const std::string& body,
                      boost::system::error_code& ec) {
  std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body)};
  const auto n = stream.socket().write_some(pieces, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    return 0;
  }
  return ec ? 0 : n;
}

// The pieces a streamed body has taken from its source and not yet written, in order. The reader and the
// writer of one answer run on the connection's executor, one at a time, so this needs no lock.
struct PiecesInFlight {
  std::deque<std::string> pieces;
  std::size_t front_written = 0;  // bytes of pieces.front() already on the socket
  std::uint64_t taken = 0;        // bytes taken from the source so far
  bool ended = false;             // the source gave its end
  bool failed = false;            // the source failed
  bool too_long = false;          // the source gave more than the declared length
  async::Notify arrived;          // a piece, the end or the failure
  async::Notify room;             // a piece written, so the reader may take the next
};

// Pieces taken ahead of the one being written: the source's own wait (a transfer filling its next
// buffer) runs beside the write instead of after it, and a write that finds several waiting takes them all.
constexpr std::size_t kPiecesAhead = 4;

// Takes the source's pieces into `flight` until its end, a failure or more than `length` bytes, keeping at
// most kPiecesAhead waiting.
Task<void> read_pieces(ServerBodySource source, std::optional<std::uint64_t> length,
                       std::shared_ptr<PiecesInFlight> flight) {
  for (;;) {
    while (flight->pieces.size() >= kPiecesAhead) co_await flight->room.notified();
    Result<std::optional<std::string>> piece = co_await source();
    if (!piece || !*piece) {
      (piece ? flight->ended : flight->failed) = true;
      flight->arrived.notify_one();
      co_return;
    }
    std::string& bytes = **piece;
    if (bytes.empty()) continue;
    flight->taken += bytes.size();
    if (length && flight->taken > *length) {
      flight->too_long = true;
      flight->arrived.notify_one();
      co_return;
    }
    flight->pieces.push_back(std::move(bytes));
    flight->arrived.notify_one();
  }
}

// Writes a body without framing: every waiting piece goes out in one gathered write; what the socket takes
// at once costs no operation of the scheduler, only the rest waits under the write limit. A failure of
// the source, or a length that does not match, ends it with an error once the pieces before it are out.
Task<boost::system::error_code> write_unframed(Stream* stream_ptr, const ServerResponse* res_ptr,
                                               std::chrono::milliseconds write_timeout, bool write_at_once) {
  Stream& stream = *stream_ptr;
  const ServerResponse& res = *res_ptr;
  widen_local_send_buffer(stream, res.body_length);
  auto flight = std::make_shared<PiecesInFlight>();
  const auto ex = co_await asio::this_coro::executor;
  async::TaskHandle reader = async::spawn(ex, read_pieces(res.body_source, res.body_length, flight));
  // An answer broken off from outside (its page left) stops its reader too, and what the reader holds.
  struct StopReader {
    async::TaskHandle& reader;
    ~StopReader() { reader.abort(); }
  } stop_reader{reader};
  // Every way out stops the reader and waits for it, so that no piece is taken for an answer that is over.
  auto finish = [&reader](boost::system::error_code ec) -> Task<boost::system::error_code> {
    reader.abort();
    (void)co_await reader.join();
    co_return ec;
  };
  std::uint64_t sent = 0;
  for (;;) {
    stream.expires_never();
    while (flight->pieces.empty() && !flight->ended && !flight->failed && !flight->too_long)
      co_await flight->arrived.notified();
    if (flight->pieces.empty()) {
      if (flight->too_long) co_return co_await finish(asio::error::message_size);
      if (flight->failed) co_return co_await finish(asio::error::connection_aborted);
      break;
    }
    std::array<asio::const_buffer, kPiecesAhead> gathered;
    std::size_t count = 0;
    for (const std::string& piece : flight->pieces) gathered[count++] = asio::buffer(piece);
    gathered[0] += flight->front_written;
    const std::span<const asio::const_buffer> pending(gathered.data(), count);
    std::size_t written = 0;
    boost::system::error_code wec;
    if (write_at_once) {
      written = stream.socket().write_some(pending, wec);
      if (wec == asio::error::would_block || wec == asio::error::try_again) wec = {};
      if (wec) co_return co_await finish(wec);
    }
    if (written == 0) {
      stream.expires_after(write_timeout);
      auto [aec, n] = co_await stream.async_write_some(pending, kUseTuple);
      if (aec) co_return co_await finish(aec);
      written = n;
    }
    sent += written;
    written += flight->front_written;
    while (!flight->pieces.empty() && written >= flight->pieces.front().size()) {
      written -= flight->pieces.front().size();
      std::string done = std::move(flight->pieces.front());
      flight->pieces.pop_front();
      if (res.body_recycle) res.body_recycle(std::move(done));
      flight->room.notify_one();
    }
    flight->front_written = written;
  }
  (void)co_await reader.join();
  if (res.body_length && sent != *res.body_length) co_return asio::error::message_size;
  co_return boost::system::error_code{};
}

// A streamed answer's head as the serializer puts it, into `head`.
boost::system::error_code render_streamed_head(http::response_serializer<http::buffer_body>& serializer,
                                               std::string& head) {
  boost::system::error_code ec;
  serializer.split(true);
  while (!ec && !serializer.is_header_done())
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers))
        head.append(static_cast<const char*>(b.data()), b.size());
      serializer.consume(beast::buffer_bytes(buffers));
    });
  return ec;
}

// A streamed answer's head, written where the socket takes it now (a fresh answer's head always fits):
// an operation of the scheduler would put a turn of the thread between the cloud's head and the page's.
// Only what the socket leaves waits, under the write limit set before.
Task<boost::system::error_code> write_head_at_once(Stream* stream, std::string head, bool write_at_once) {
  boost::system::error_code ec;
  std::size_t taken = 0;
  if (write_at_once) {
    taken = write_now(*stream, head, std::string(), ec);
    if (ec) co_return ec;
  }
  if (taken < head.size()) {
    auto [wec, n] = co_await asio::async_write(
        *stream, asio::buffer(head.data() + taken, head.size() - taken), kUseTuple);
    (void)n;
    co_return wec;
  }
  co_return boost::system::error_code{};
}

// The answer whose body comes from its source: the head, then each piece as it arrives (chunked without a
// known length), then the end. An error of the source, or a length that does not match, ends it with an
// error so that the connection is dropped instead of finishing the body.
Task<boost::system::error_code> write_streamed(Stream* stream_ptr, const ServerResponse* res_ptr,
                                               unsigned version, bool keep_alive,
                                               std::chrono::milliseconds write_timeout, bool write_at_once) {
  Stream& stream = *stream_ptr;
  const ServerResponse& res = *res_ptr;
  http::response<http::buffer_body> out{static_cast<http::status>(res.status), version};
  // A Content-Length the answer carries stays where it stands among the headers (it must be the source's).
  bool length_given = false;
  for (const auto& [k, v] : res.headers.fields()) {
    if (iequals(k, "transfer-encoding")) continue;
    if (iequals(k, "content-length")) {
      if (!res.body_length || v != std::to_string(*res.body_length)) continue;
      length_given = true;
    }
    out.insert(k, v);
  }
  const bool until_close = !res.body_length && version < 11;
  if (res.body_length) {
    if (!length_given) out.content_length(*res.body_length);
  } else if (!until_close) {
    out.chunked(true);
  }
  out.keep_alive(keep_alive && !until_close);
  out.body().data = nullptr;
  out.body().size = 0;
  out.body().more = true;
  http::response_serializer<http::buffer_body> serializer{out};
  stream.expires_after(write_timeout);
  // Unframed pieces (a known length, or to the close) go to the socket as they are, several in one
  // gathered write, while the next ones are taken from the source. Chunks go through the serializer.
  if (!out.chunked()) {
    std::string head;
    if (auto hec = render_streamed_head(serializer, head)) co_return hec;
    if (auto relayed = co_await relay_offered_body(&stream, &res, &head, write_timeout, write_at_once))
      co_return *relayed;
    auto hec = co_await write_head_at_once(&stream, std::move(head), write_at_once);
    if (hec) co_return hec;
    auto ec = co_await write_unframed(&stream, &res, write_timeout, write_at_once);
    if (ec) co_return ec;
    // An answer that ends with the connection tells its end by closing.
    co_return until_close ? boost::system::error_code(asio::error::eof) : boost::system::error_code{};
  }
  auto [hec, hn] = co_await http::async_write_header(stream, serializer, kUseTuple);
  (void)hn;
  if (hec) co_return hec;
  std::uint64_t sent = 0;
  for (;;) {
    stream.expires_never();
    Result<std::optional<std::string>> piece = co_await res.body_source();
    if (!piece) co_return asio::error::connection_aborted;
    if (!*piece) break;
    std::string& bytes = **piece;
    if (bytes.empty()) continue;
    sent += bytes.size();
    if (res.body_length && sent > *res.body_length) co_return asio::error::message_size;
    out.body().data = bytes.data();
    out.body().size = bytes.size();
    out.body().more = true;
    stream.expires_after(write_timeout);
    auto [wec, wn] = co_await http::async_write(stream, serializer, kUseTuple);
    (void)wn;
    if (wec && wec != http::error::need_buffer) co_return wec;
    if (res.body_recycle) res.body_recycle(std::move(bytes));
  }
  out.body().data = nullptr;
  out.body().size = 0;
  out.body().more = false;
  stream.expires_after(write_timeout);
  auto [fec, fn] = co_await http::async_write(stream, serializer, kUseTuple);
  (void)fn;
  if (fec) co_return fec;
  co_return boost::system::error_code{};
}

// A socket of `ex`'s context for a descriptor released from another context's socket; the descriptor is
// closed when it cannot be taken.
std::optional<tcp::socket> adopt_descriptor(const async::Executor& ex, const tcp& protocol, int fd,
                                            boost::system::error_code& ec) {
  tcp::socket socket(ex);
  socket.assign(protocol, fd, ec);
  if (!ec) return socket;
  ::close(fd);
  return std::nullopt;
}

// The answer a deferred answer (answer_there) makes; a 500 where making it throws (its abort goes on).
Task<ServerResponse> make_deferred_answer(std::function<Task<ServerResponse>()> make) {
  ServerResponse made;
  try {
    made = co_await make();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    made = ServerResponse{};
    made.status = 500;
  } catch (const std::exception&) {
    made = ServerResponse{};
    made.status = 500;
  }
  co_return made;
}

Task<boost::system::error_code> make_and_write_there(Stream* there, const ServerResponse* res, unsigned version,
                                                     bool keep_alive, std::chrono::milliseconds write_timeout,
                                                     bool write_at_once) {
  ServerResponse made = co_await make_deferred_answer(res->answer_there);
  there->expires_after(write_timeout);
  if (made.body_source)
    co_return co_await write_streamed(there, &made, version, keep_alive, write_timeout, write_at_once);
  co_return co_await write_response(there, &made, false, version, keep_alive);
}

// The answer `res` stands for, written on `there`: one made there first when `res` defers it
// (answer_there), streamed or plain. What the answer holds (a download's transfer) ends here, on the
// thread that read it.
Task<boost::system::error_code> write_answer_there(Stream* there, const ServerResponse* res, unsigned version,
                                                   bool keep_alive, std::chrono::milliseconds write_timeout,
                                                   bool write_at_once) {
  if (!res->answer_there)
    co_return co_await write_streamed(there, res, version, keep_alive, write_timeout, write_at_once);
  // Its making and its body wait on the peer it relays (a cloud's head, a stalled body): a page that
  // leaves meanwhile ends it at once, and with it that peer's connection.
  auto raced = co_await async::select_biased(
      make_and_write_there(there, res, version, keep_alive, write_timeout, write_at_once),
      until_peer_leaves(there->socket()));
  if (raced.index() == 1) co_return asio::error::connection_reset;
  co_return std::get<0>(raced);
}

// Whether `stream`'s socket belongs to the context of `ex`, a context of one thread, and this is that thread.
bool already_there(const async::Executor& ex, Stream& stream) {
  using IoExecutor = asio::io_context::executor_type;
  const auto* wanted = ex.target<IoExecutor>();
  const auto own = stream.get_executor();
  const auto* current = own.target<IoExecutor>();
  return wanted && current && &wanted->context() == &current->context() && wanted->running_in_this_thread();
}

// Each piece of the body waits for this thread to wake: on a busy machine it asks to get a CPU sooner.
void prefer_short_time_slices_once() {
  thread_local bool asked = false;
  if (!std::exchange(asked, true)) platform::prefer_short_time_slices();
}

// A streamed answer written on `ex` (one thread): the descriptor moves to a socket of that executor's
// context, so that every write and every wait for room runs there beside the source's own waits, and
// comes back to `stream` once the body is out. A descriptor that cannot come back ends the connection.
Task<boost::system::error_code> write_streamed_on(async::Executor ex, Stream* stream_ptr,
                                                  const ServerResponse* res, unsigned version,
                                                  bool keep_alive, std::chrono::milliseconds write_timeout) {
  Stream& stream = *stream_ptr;
  // A connection served on that thread from its admission is written where it is: moving its descriptor
  // would cost a hand-off through the queue and two changes of the reactor's set.
  if (already_there(ex, stream)) {
    prefer_short_time_slices_once();
    boost::system::error_code nbec;
    stream.socket().non_blocking(true, nbec);
    co_return co_await write_answer_there(&stream, res, version, keep_alive, write_timeout, !nbec);
  }
  boost::system::error_code ec;
  const auto protocol = stream.socket().local_endpoint(ec).protocol();
  if (ec) co_return ec;
  const int fd = stream.socket().release(ec);
  if (ec) co_return ec;
  struct Outcome {
    boost::system::error_code ec = asio::error::operation_aborted;
    int fd = -1;
    bool started = false;  // the descriptor is the task's (else still this side's, to close)
  };
  auto outcome = std::make_shared<Outcome>();
  auto moved =
      async::spawn(ex, [ex, protocol, fd, res, version, keep_alive, write_timeout, outcome]() -> Task<void> {
        outcome->started = true;
        prefer_short_time_slices_once();
        boost::system::error_code aec;
        auto socket = adopt_descriptor(ex, protocol, fd, aec);
        if (!socket) {
          outcome->ec = aec;
          co_return;
        }
        Stream there(std::move(*socket));
        struct GiveBack {
          Stream& there;
          Outcome& outcome;
          ~GiveBack() {
            boost::system::error_code rec;
            if (there.socket().is_open()) outcome.fd = there.socket().release(rec);
            if (rec) outcome.fd = -1;
          }
        } give_back{there, *outcome};
        boost::system::error_code nbec;
        there.socket().non_blocking(true, nbec);
        outcome->ec = co_await write_answer_there(&there, res, version, keep_alive, write_timeout, !nbec);
      });
  (void)co_await moved.join();
  if (!outcome->started) ::close(fd);  // a context that stopped before the task could run
  if (outcome->fd < 0) co_return outcome->ec ? outcome->ec : asio::error::bad_descriptor;
  stream.socket().assign(protocol, outcome->fd, ec);
  if (ec) {
    ::close(outcome->fd);
    co_return ec;
  }
  stream.socket().non_blocking(true, ec);
  co_return outcome->ec;
}

// A plain-text answer for a request the server itself refuses; the connection closes after it.
ServerResponse plain_answer(std::uint16_t status, std::string text) {
  ServerResponse r;
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

// Head errors that are the peer's malformed request (answered 400), as opposed to a connection that ended
// or timed out (closed without a word).
bool is_malformed_head(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more &&
         ec != http::error::need_buffer && ec != http::error::short_read && ec != http::error::header_limit;
}

constexpr std::size_t kHeaderLimit = 64 * 1024;

// Origin form ("/path") is what a server of its own routes answers; "*" only for OPTIONS. An absolute or
// authority form would otherwise reach the routes with a path that is not one.
bool is_origin_form(const http::request<http::string_body>& raw) {
  auto target = raw.target();
  if (!target.empty() && target.front() == '/') return true;
  return raw.method() == http::verb::options && target == "*";
}

// The server's own answer to a head that `parser` read with `ec`, none when the handler gets it (or the
// connection just ended).
std::optional<HeadRefusal> head_refusal(const boost::system::error_code& ec,
                                        const http::request_parser<http::string_body>& parser) {
  if (ec == http::error::header_limit) return HeadRefusal{431, "request header fields too large"};
  if (is_malformed_head(ec)) return HeadRefusal{400, "malformed request"};
  if (ec) return std::nullopt;
  if (!is_origin_form(parser.get())) return HeadRefusal{400, "invalid request target"};
  // The host and origin checks read one value: a second one could show each reader a different one.
  if (parser.get().count(http::field::host) > 1) return HeadRefusal{400, "duplicate Host header"};
  if (parser.get().count(http::field::origin) > 1) return HeadRefusal{400, "duplicate Origin header"};
  return std::nullopt;
}

// Reads what the peer still sends after an answer that ends the connection, so that closing with unread
// bytes does not reset the connection before the peer has read the answer.
Task<void> linger(Stream* stream_ptr) {
  Stream& stream = *stream_ptr;
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> sink;
  std::size_t total = 0;
  while (total < 8 * 1024 * 1024) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kUseTuple);
    if (rec) break;
    total += n;
  }
}

// A refusal of the server's own: answered, then the caller closes the connection.
Task<void> refuse_request(Stream* stream, std::uint16_t status, std::string text) {
  auto answer = plain_answer(status, std::move(text));
  if (!co_await write_response(stream, &answer, false, 11, false)) co_await linger(stream);
}

// Completes the WebSocket handshake on `stream` and hands the socket to the answer's upgrade task; closes it
// when the task returns. Runs on `slot->executor`; `raw` and `response` outlive it.
Task<void> run_switched(std::shared_ptr<WsSlot> slot, Stream stream, const http::request<http::string_body>* raw,
                        const ServerResponse* response) {
  WsStream ws(std::move(stream));
  // The socket's own keep-alive rules replace the HTTP time limits.
  beast::get_lowest_layer(ws).expires_never();
  // A peer that sends nothing, not even the Pong to the Ping sent halfway, is dropped at the idle limit; so
  // is one that stopped reading, whose Ping cannot even leave.
  websocket::stream_base::timeout limits{std::chrono::seconds(30), websocket::stream_base::none(), false};
  if (response->ws_idle_timeout) {
    limits.idle_timeout = *response->ws_idle_timeout;
    limits.keep_alive_pings = true;
  }
  ws.set_option(limits);
  ws.read_message_max(response->max_ws_message_bytes);
  auto extra = response->headers;
  ws.set_option(websocket::stream_base::decorator([extra](websocket::response_type& res) {
    for (const auto& [k, v] : extra.fields()) res.set(k, v);
  }));
  slot->ws = &ws;
  auto [aec] = co_await ws.async_accept(*raw, kUseTuple);
  if (!aec && !slot->stop) {
    auto impl = std::make_shared<ServerWebSocket::Impl>();
    impl->ws = &ws;
    try {
      co_await response->on_upgrade(ServerWebSocket(impl));
    } catch (const std::exception&) {
    }
  }
  slot->ws = nullptr;
  boost::system::error_code ec;
  beast::get_lowest_layer(ws).socket().close(ec);
}

// What a new connection's admission read of it at once: the bytes that had come with the connect, whether
// that read failed, and what its request line asked for ahead of the request.
struct FirstBytes {
  beast::flat_buffer buffer;
  bool failed = false;
  bool line_read = false;  // its request line was whole in `buffer` (and ahead_of_request asked)
  AheadOfRequest ahead;
};

Task<void> serve_connection(std::shared_ptr<Core> core, std::shared_ptr<Conn> conn, std::uint64_t id,
                            tcp::socket socket, HttpHandler handler, HttpServerOptions options,
                            FirstBytes arrived) {
  Stream stream(std::move(socket));
  conn->http = &stream;
  // Writes are tried at once before they wait: the socket must say so rather than block.
  boost::system::error_code nbec;
  stream.socket().non_blocking(true, nbec);
  const bool write_at_once = !nbec;
  beast::flat_buffer buffer = std::move(arrived.buffer);
  // A connection served on a thread of its own serves that one request there, not whatever a later one is.
  const bool served_apart = arrived.ahead.executor.has_value();
  bool first_request = true;
  std::string head_bytes;  // an answer's head, rendered into the same storage each time
  bool first = true;
  for (;;) {
    conn->idle = true;
    // A new connection's first request began when it was accepted.
    if (!first)
      enter_phase(*core, *conn,
                  buffer.size() == 0 ? ConnPhase::between_requests : ConnPhase::reading_request);
    if (conn->stop || arrived.failed) break;
    // Waiting for a request's first byte: the idle limit between requests, the head limit on a new
    // connection. The head limit then runs from that byte. A new connection's request has usually come by
    // the time it is admitted, which read it at once: it is parsed in this same turn, with no timer set
    // or reactor wait before the handler starts.
    if (buffer.size() == 0) {
      stream.expires_after(first ? options.head_timeout : options.idle_timeout);
      auto [wec, wn] = co_await stream.async_read_some(buffer.prepare(16 * 1024), kUseTuple);
      if (wec) break;
      buffer.commit(wn);
      if (first) {
        note_progress(*core, *conn);
      } else {
        enter_phase(*core, *conn, ConnPhase::reading_request);
      }
    } else if (first) {
      note_progress(*core, *conn);  // the piece its admission read
    }
    first = false;
    if (conn->stop) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The limit is applied here, once the head is known, so that the head is still answered.
    parser.body_limit(boost::none);
    // A head that came whole with the first read (the usual case) is parsed from the buffer at once: no
    // further read, timer or hand-off through the scheduler. A partial one is read on as before.
    boost::system::error_code hec;
    buffer.consume(parser.put(buffer.data(), hec));
    if (hec == http::error::need_more) {
      hec = {};
      stream.expires_after(options.head_timeout);
      // Read piece by piece, each a sign of life that keeps the connection's place under pressure.
      while (!parser.is_header_done()) {
        auto [rec, rn] = co_await http::async_read_some(stream, buffer, parser, kUseTuple);
        (void)rn;
        if (rec) {
          hec = rec;
          break;
        }
        note_progress(*core, *conn);
      }
    }
    conn->idle = false;
    if (auto refusal = head_refusal(hec, parser)) {
      stream.expires_after(options.write_timeout);
      co_await refuse_request(&stream, refusal->status, std::move(refusal->text));
      break;
    }
    if (hec) break;
    bool too_large = parser.content_length() && *parser.content_length() > options.max_body_bytes;
    parser.body_limit(options.max_body_bytes);

    std::optional<std::string> body_error;
    if (!too_large && !parser.is_done()) {
      stream.expires_after(options.body_timeout);
      auto expect = parser.get()[http::field::expect];
      if (iequals(expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        auto [cec, cn] = co_await http::async_write(stream, cont, kUseTuple);
        (void)cn;
        if (cec) break;
      }
      boost::system::error_code bec;
      while (!parser.is_done()) {
        auto [rec, rn] = co_await http::async_read_some(stream, buffer, parser, kUseTuple);
        (void)rn;
        if (rec) {
          bec = rec;
          break;
        }
        note_progress(*core, *conn);
      }
      if (bec == http::error::body_limit) {
        too_large = true;
      } else if (bec == http::error::end_of_stream || bec == asio::error::eof ||
                 bec == asio::error::operation_aborted || bec == beast::error::timeout) {
        break;
      } else if (bec) {
        body_error = bec.message();
      }
    }

    auto& raw = parser.get();
    const bool is_upgrade = !too_large && !body_error && websocket::is_upgrade(raw);
    const bool head = raw.method() == http::verb::head;
    const unsigned version = raw.version();
    const bool wants_keep_alive = raw.keep_alive();
    ServerRequest request = to_request(raw);
    request.ahead = std::move(arrived.ahead);  // the first request's alone
    arrived.ahead = {};
    if (first_request && !arrived.line_read && options.ahead_of_request) {
      // Its line came after the admission: its connection is still opened before the handler's work, on
      // the thread the connection is already served on.
      request.ahead.connection = options.ahead_of_request(request.method, request.target).connection;
      if (request.ahead.connection) request.ahead.connection->connect();
    }
    first_request = false;
    request.body_too_large = too_large;
    request.body_error = body_error;
    if (too_large || body_error) request.body.clear();

    // The request is whole: its place is no longer given away. The handler takes as long as its work does;
    // the limits resume with the answer.
    enter_phase(*core, *conn, ConnPhase::serving);
    stream.expires_never();
    ServerResponse response;
    try {
      response = co_await handler(std::move(request));
    } catch (const std::exception&) {
      response = ServerResponse{};
      response.status = 500;
    }

    // An answer made on its body's executor is made here instead where it is not written there.
    if (response.answer_there && (head || !response.body_executor)) {
      auto make = std::move(response.answer_there);
      response = co_await make_deferred_answer(std::move(make));
    }

    const bool switching = response.status == 101 && response.on_upgrade && is_upgrade;
    auto ws_share = switching
                        ? WsReservation::take(core, response.max_ws_message_bytes, options.ws_input_budget_bytes,
                                              max_switched(options))
                        : std::nullopt;
    if (switching && !ws_share) {
      stream.expires_after(options.write_timeout);
      co_await refuse_request(&stream, 503, "too many open sockets");
      break;
    }
    if (switching) {
      conn->http = nullptr;
      if (response.upgrade_executor) {
        // The descriptor moves to a socket of the other executor's context, so that its every completion
        // runs there.
        boost::system::error_code rec;
        const auto protocol = stream.socket().local_endpoint(rec).protocol();
        const auto fd = rec ? -1 : stream.socket().release(rec);
        if (rec) break;
        auto slot = std::make_shared<WsSlot>(*response.upgrade_executor);
        slot->stop = conn->stop;
        conn->ws = slot;
        const auto* raw_ptr = &raw;
        const auto* response_ptr = &response;
        auto moved =
            async::spawn(slot->executor, [slot, protocol, fd, raw_ptr, response_ptr]() -> Task<void> {
              boost::system::error_code aec;
              auto socket = adopt_descriptor(slot->executor, protocol, fd, aec);
              if (!socket) co_return;
              co_await run_switched(slot, Stream(std::move(*socket)), raw_ptr, response_ptr);
            });
        (void)co_await moved.join();
      } else {
        conn->ws = std::make_shared<WsSlot>(conn->strand);
        conn->ws->stop = conn->stop;
        co_await run_switched(conn->ws, std::move(stream), &raw, &response);
      }
      conn->ws = nullptr;
      break;
    }
    if (response.status == 101) {  // an upgrade answer without a switchable request
      response = ServerResponse{};
      response.status = 500;
    }

    const bool keep_alive = wants_keep_alive && !too_large && !body_error && !conn->stop && !served_apart;
    stream.expires_after(options.write_timeout);
    if ((response.body_source || response.answer_there) && !head) {
      // The source's pieces may take long to come: the write deadline applies to each write alone.
      // Each wait a statement of its own: g++ 12 destroys what a co_await in a conditional leaves twice.
      boost::system::error_code failed;
      if (response.body_executor) {
        failed = co_await write_streamed_on(*response.body_executor, &stream, &response, version, keep_alive,
                                            options.write_timeout);
      } else {
        failed = co_await write_streamed(&stream, &response, version, keep_alive, options.write_timeout,
                                         write_at_once);
      }
      if (failed) break;
      response = ServerResponse{};  // the source (and the transfer it reads) ends with the answer
      if (!keep_alive) break;
      continue;
    }
    if (write_at_once && !head && render_plain_head(response, version, keep_alive, head_bytes)) {
      boost::system::error_code wec;
      const auto taken = write_now(stream, head_bytes, response.body, wec);
      if (wec) break;
      if (taken < head_bytes.size() + response.body.size() &&
          co_await write_rendered(&stream, &head_bytes, &response.body, taken))
        break;
    } else if (co_await write_response(&stream, &response, head, version, keep_alive)) {
      break;
    }
    if (response.body.size() >= kLargeAnswerBytes) {
      // What the large answer took to make (its document, its text) goes back to the system once it is
      // out, not only to the allocator's arenas; several at once share one trim.
      response = ServerResponse{};
      platform::return_free_memory_soon();
    }
    if (!keep_alive) {
      // Unread request bytes would make the close a reset that can cost the peer the answer.
      if (too_large || body_error) co_await linger(&stream);
      break;
    }
  }
  conn->http = nullptr;
  boost::system::error_code ec;
  if (stream.socket().is_open()) {
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
  std::lock_guard lock(core->mutex);
  leave_queue(*conn);
  core->conns.erase(id);
  if (core->conns.empty()) core->gone.notify_one();
}

// A connection the server does not serve (over its cap, or from another account): the status, then closed.
Task<void> refuse_connection(std::shared_ptr<Core> core, tcp::socket socket, std::chrono::milliseconds limit,
                             std::uint16_t status, std::string text) {
  Stream stream(std::move(socket));
  stream.expires_after(limit);
  co_await refuse_request(&stream, status, std::move(text));
  boost::system::error_code ec;
  stream.socket().close(ec);
  core->refusing.fetch_sub(1);
}

// A connection's strand. Over the I/O context's own executor it is small enough to sit inside the
// type-erased executor, so that the many copies each request makes of it (work guards, timers, handlers)
// allocate nothing; a strand over the erased executor is copied to the heap every time.
async::Executor connection_strand(const async::Executor& io) {
  using Plain = asio::io_context::executor_type;
  using Tracked = decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
  if (const auto* plain = io.target<Plain>()) return asio::make_strand(*plain);
  if (const auto* tracked = io.target<Tracked>()) return asio::make_strand(*tracked);
  return asio::make_strand(io);
}

// Where an accepted connection runs: a strand of `io`. Not one of the runtime's single-thread connection
// contexts: a handler's `this_coro::executor` is the connection's, and what it spawns there (a run, a channel's
// session) would then live on that one thread, out of the pool and past the connection.
async::Executor connection_executor(const async::Executor& io) { return connection_strand(io); }

// A connection the server does not serve: answered while few refusals are under way; past that a flood is
// dropped without a word.
void refuse_or_drop(const std::shared_ptr<Core>& core, const async::Executor& strand, tcp::socket socket,
                    std::chrono::milliseconds limit, std::uint16_t status, const char* text) {
  if (core->refusing.fetch_add(1) < 256) {
    asio::co_spawn(strand, refuse_connection(core, std::move(socket), limit, status, text), asio::detached);
    return;
  }
  core->refusing.fetch_sub(1);
  boost::system::error_code ignored;
  socket.close(ignored);
}

// A refusal written at once, with no task, timer or buffer of its own: the answer is small enough for the
// empty send buffer of a new connection, so one send that does not wait puts it whole, and the close follows.
// What the peer has sent by then is read first, so that the close does not reset the answer away.
void refuse_at_once(tcp::socket socket, std::uint16_t status, std::string text) {
  const ServerResponse answer = plain_answer(status, std::move(text));
  std::string bytes;
  boost::system::error_code ec;
  if (render_plain_head(answer, 11, false, bytes)) {
    bytes += answer.body;
    socket.non_blocking(true, ec);
    char unread[2048];
    for (int reads = 0; !ec && reads < 4; ++reads)
      if (socket.receive(asio::buffer(unread), 0, ec) == 0) break;
    ec.clear();
    socket.send(asio::buffer(bytes), 0, ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
  }
  socket.close(ec);
}

// The request line ("GET /path HTTP/1.1") at the start of `bytes`: its method and target, when the line is
// whole and well formed.
std::optional<std::pair<std::string_view, std::string_view>> request_line(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = bytes.substr(0, end);
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1 || !line.substr(second + 1).starts_with("HTTP/"))
    return std::nullopt;
  return std::pair{line.substr(0, first), line.substr(first + 1, second - first - 1)};
}

// A new connection's first bytes, read without waiting (the request usually comes with the connect), and
// the connection its request line asks to have opened ahead: that connect then runs while the peer is
// checked and the request parsed and routed. A socket that would block is left to the connection's
// reads; one that cannot be made non-blocking is not read here.
void read_first_bytes(tcp::socket& socket, const HttpServerOptions& options, FirstBytes& arrived) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return;
  const std::size_t n = socket.read_some(arrived.buffer.prepare(16 * 1024), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return;
  if (ec) {
    arrived.failed = true;
    return;
  }
  arrived.buffer.commit(n);
  if (!options.ahead_of_request) return;
  const auto data = arrived.buffer.cdata();
  if (const auto line = request_line(std::string_view(static_cast<const char*>(data.data()), data.size()))) {
    arrived.line_read = true;
    arrived.ahead = options.ahead_of_request(line->first, line->second);
  }
}

// The two ends of an accepted connection, read before its descriptor moves on (known: both were read).
struct PeerEnds {
  tcp::endpoint local, remote;
  bool known = false;
};

// A descriptor on its way to another context's socket, closed if it never gets there (a context that
// stops before the task that adopts it runs).
struct MovingDescriptor {
  int fd = -1;
  ~MovingDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

Task<void> serve_admitted(std::shared_ptr<Core> core, tcp::socket socket, async::Executor strand,
                          HttpHandler handler, HttpServerOptions options, FirstBytes arrived);

// An admitted connection's descriptor taken up by a socket of `there`'s context and served there once its
// peer is found to be one it may serve (refused 403 otherwise, what its request line opened closed unused).
Task<void> serve_admitted_on(std::shared_ptr<Core> core, std::shared_ptr<MovingDescriptor> moving, tcp protocol,
                             async::Executor there, HttpHandler handler, HttpServerOptions options,
                             FirstBytes arrived, PeerEnds peer) {
  boost::system::error_code ec;
  auto socket = adopt_descriptor(there, protocol, std::exchange(moving->fd, -1), ec);
  if (!socket) co_return;
  // Another account's program on this machine reaches the loopback port as easily as the user's own.
  const bool allowed =
      !options.own_account_peers_only || (peer.known && peer_is_own_account(peer.local, peer.remote));
  if (!allowed) {
    arrived.ahead = {};
    refuse_at_once(std::move(*socket), 403, "forbidden");
    co_return;
  }
  co_await serve_admitted(core, std::move(*socket), there, std::move(handler), std::move(options),
                          std::move(arrived));
}

// A connection whose request line asked for a thread of its own, handed to that thread: the descriptor moves
// to a socket of that thread's context, so that every completion of it runs there. That thread looks up
// whose peer it is before it serves anything of it, while this one goes back to accepting.
void hand_to_own_thread(const std::shared_ptr<Core>& core, tcp::socket socket, const HttpHandler& handler,
                        const HttpServerOptions& options, FirstBytes arrived) {
  boost::system::error_code ec, lec, rec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  PeerEnds peer{socket.local_endpoint(lec), socket.remote_endpoint(rec), false};
  peer.known = !lec && !rec;
  if (ec) return;
  auto moving = std::make_shared<MovingDescriptor>();
  moving->fd = socket.release(ec);
  if (ec) return;
  const async::Executor there = *arrived.ahead.executor;
  asio::co_spawn(there,
                 serve_admitted_on(core, std::move(moving), protocol, there, handler, options, std::move(arrived),
                                   peer),
                 asio::detached);
}

// One accepted connection, on its own strand: whose it is, then a place among the served ones (or a
// refusal), then its requests. The peer look-up runs here, not in the accept loop: a flood of another
// account's connects then costs the loop one accept (and one receive) each and never holds up accepting the user's next one.
Task<void> admit_connection(std::shared_ptr<Core> core, tcp::socket socket, async::Executor strand,
                            HttpHandler handler, HttpServerOptions options, FirstBytes arrived) {
  // Another account's program on this machine reaches the loopback port as easily as the user's own.
  if (options.own_account_peers_only && !peer_is_own_account(socket)) {
    arrived.ahead = {};  // its connection closed before anything is sent on it
    refuse_at_once(std::move(socket), 403, "forbidden");
    co_return;
  }
  co_await serve_admitted(std::move(core), std::move(socket), std::move(strand), std::move(handler),
                          std::move(options), std::move(arrived));
}

// A connection whose peer may be served: a place among the served ones (or a refusal), then its requests.
Task<void> serve_admitted(std::shared_ptr<Core> core, tcp::socket socket, async::Executor strand,
                          HttpHandler handler, HttpServerOptions options, FirstBytes arrived) {
  boost::system::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  auto conn = std::make_shared<Conn>(strand);
  conn->phase = ConnPhase::reading_request;
  std::uint64_t id = 0;
  bool full = false;
  bool stopping = false;
  std::shared_ptr<Conn> evicted;
  {
    std::lock_guard lock(core->mutex);
    // Admitted after the server began to stop: the stop has already told its connections to end.
    stopping = core->stopping;
    full = !stopping && core->conns.size() >= options.max_connections;
    if (full) {
      // A connection that only waits for its next request gives its place to this one; where none does,
      // the one whose unfinished request has gone longest without a byte: a peer that stalls in its head
      // or body keeps no place from one that sends its request, nor from a request still arriving.
      evicted = pick_to_evict(*core);
      full = evicted == nullptr;
    }
    if (!full && !stopping) {
      id = core->next_id++;
      core->conns.emplace(id, conn);
      join_queue_back(*core, *conn, ConnPhase::reading_request);
    }
  }
  if (stopping) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  if (evicted) evict(evicted);
  if (full) {
    refuse_or_drop(core, strand, std::move(socket), options.write_timeout, 503, "too many connections");
    co_return;
  }
  co_await serve_connection(core, conn, id, std::move(socket), std::move(handler), std::move(options),
                            std::move(arrived));
}

Task<void> accept_loop(std::shared_ptr<Core> core, tcp::acceptor* acceptor, async::Executor io,
                       HttpHandler handler, HttpServerOptions options, Status* outcome) {
  for (;;) {
    async::Executor strand = connection_executor(io);
    auto [ec, socket] = co_await acceptor->async_accept(strand, kUseTuple);
    if (ec == asio::error::operation_aborted) async::throw_aborted();
    if (ec) {
      // Transient failures (a peer that gave up, descriptors running out) are waited out.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_reset) {
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::use_awaitable_t<async::Executor>{});
        continue;
      }
      *outcome = fail(ec.message());
      co_return;
    }
    set_close_on_exec(socket.native_handle());
    // The request usually comes with the connect: read at once, what its line asks for (a connection to the
    // peer its route will ask) is under way before anything else is done for it. A read that would wait is
    // left to the connection; a flood costs one receive more each.
    FirstBytes arrived;
    read_first_bytes(socket, options, arrived);
    // The peer's handshake is started once the connection is on its way: the thread that takes it up
    // wakes while this one connects.
    const std::shared_ptr<ConnectionAhead> connection = arrived.ahead.connection;
    if (arrived.ahead.executor) {
      hand_to_own_thread(core, std::move(socket), handler, options, std::move(arrived));
    } else {
      asio::co_spawn(strand,
                     admit_connection(core, std::move(socket), strand, handler, options, std::move(arrived)),
                     asio::detached);
    }
    if (connection) connection->connect();
  }
}

}  // namespace

Task<Status> serve_http(TcpListener listener, HttpHandler handler, std::function<Task<void>()> shutdown,
                        HttpServerOptions options) {
  auto core = std::make_shared<Core>();
  auto io = co_await asio::this_coro::executor;
  auto& acceptor = listener.impl().acceptor;
  Status outcome;
  auto wait_shutdown = [](std::function<Task<void>()> signal) -> Task<void> { co_await signal(); };
  co_await async::select_biased(accept_loop(core, &acceptor, io, handler, options, &outcome),
                                wait_shutdown(std::move(shutdown)));
  boost::system::error_code ec;
  acceptor.close(ec);

  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lock(core->mutex);
    core->stopping = true;
    for (auto& [id, conn] : core->conns) open.push_back(conn);
  }
  for (auto& conn : open) stop_conn(conn);
  open.clear();
  for (;;) {
    {
      std::lock_guard lock(core->mutex);
      if (core->conns.empty()) break;
    }
    co_await core->gone.notified();
  }
  co_return outcome;
}

ParsedHead parse_request_head(std::string_view bytes) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  std::size_t used = 0;
  // Fed in pieces as a socket would deliver them, until the head is done or fails.
  while (!parser.is_header_done() && used < bytes.size()) {
    const auto n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) {
      ec = {};
      if (n == 0) break;
      continue;
    }
    if (ec) break;
  }
  ParsedHead out;
  if (!ec && !parser.is_header_done()) {
    // A head that never ends is refused once it passes the limit, as the stream read would.
    if (bytes.size() > kHeaderLimit) out.refusal = HeadRefusal{431, "request header fields too large"};
    return out;
  }
  if (auto refusal = head_refusal(ec, parser)) {
    out.refusal = std::move(refusal);
    return out;
  }
  if (ec) return out;
  out.request = to_request(parser.get());
  return out;
}

}  // namespace tarvo::net
