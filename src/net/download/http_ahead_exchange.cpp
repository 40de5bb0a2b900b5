#include "net/download/http_ahead_exchange.h"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/result.h"
#include "net/download/connection_ahead.h"
#include "net/download/idle_connections.h"
#include "net/tls_trust.h"
#include "net/url_part.h"
#include "net/wait_ready.h"

namespace tarvo::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

namespace {
// Keeps a TLS connection whose answer ended cleanly, nothing of it pending, for the next exchange to the
// same origin.
void keep_idle_tls(const std::string& origin, int fd, SSL* ssl);
}  // namespace

struct HttpAheadLink::State : std::enable_shared_from_this<State> {
  State(const async::Executor& ex, int fd, std::optional<std::chrono::milliseconds> idle)
      : timer(ex), fd(fd), idle(idle) {}
  ~State() {
    if (given) return;  // the idle connections' now
    if (ssl != nullptr) {
      // Told shut down without a write (the connection may be the peer's to end, or shut down already):
      // OpenSSL would otherwise take the session for a bad one and never resume it.
      SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
      SSL_free(ssl);
    }
    ::close(fd);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void shut_down() {
    if (!shut.exchange(true)) ::shutdown(fd, SHUT_RDWR);
  }

  // Gives the connection to the idle ones as soon as its answer was read to its end (nothing after it, no
  // descriptor of a reader left on it), not when the last holder of its link lets go: the next exchange
  // may come first. From then on an abort or the idle watch leaves it alone; one that came first keeps it.
  void give_to_idle() {
    if (!keep_alive || origin.empty() || (ssl != nullptr && SSL_has_pending(ssl) == 1)) return;
    if (shut.exchange(true)) return;
    given = true;
    if (ssl != nullptr)
      keep_idle_tls(origin, fd, ssl);
    else
      keep_idle_connection(origin, IdleConnection{fd, nullptr, {}});
  }

  // Looks at the socket a few times per idle time: one the peer left quiet that long is shut down.
  void watch_idle() {
    if (!idle || shut) return;
    timer.expires_after(std::clamp<std::chrono::milliseconds>(*idle / 4, 10ms, 1000ms));
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      const auto self = weak.lock();
      if (!self || self->shut) return;
      const auto quiet = socket_quiet_for(self->fd);
      if (quiet && *quiet >= *self->idle) {
        self->shut_down();
        return;
      }
      self->watch_idle();
    });
  }

  asio::steady_timer timer;
  const int fd;
  const std::optional<std::chrono::milliseconds> idle;
  std::atomic<bool> shut{false};
  SSL* ssl = nullptr;  // the TLS session on `fd`, for an https peer (used on the reading thread only)
  std::string origin;  // the session cache's key for it; a plain connection's key among the idle ones
  bool keep_alive = false;  // the answer lets the connection carry another request
  bool given = false;       // given to the idle connections (give_to_idle)
  bool kept = false;        // taken from the idle connections
};

HttpAheadLink::~HttpAheadLink() = default;

void HttpAheadLink::abort() { state_->shut_down(); }


bool HttpAheadLink::tls() const { return state_->ssl != nullptr; }

bool HttpAheadLink::kept() const { return state_->kept; }

bool HttpAheadLink::resumed() const { return state_->ssl != nullptr && SSL_session_reused(state_->ssl) == 1; }

namespace detail {
// The chunked body's parser, taken over from the head's once that is done.
struct AheadChunks {
  explicit AheadChunks(http::response_parser<http::empty_body>&& head) : parser(std::move(head)) {
    parser.body_limit(boost::none);
    parser.eager(true);
  }
  http::response_parser<http::buffer_body> parser;
};
}  // namespace detail

HttpAheadAnswer::HttpAheadAnswer() = default;
HttpAheadAnswer::~HttpAheadAnswer() = default;
HttpAheadAnswer::HttpAheadAnswer(HttpAheadAnswer&&) noexcept = default;
HttpAheadAnswer& HttpAheadAnswer::operator=(HttpAheadAnswer&&) noexcept = default;


namespace {

using Outcome = HttpResult<std::optional<HttpAheadAnswer>>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeadLimit = 64 * 1024;
// The most of a body other than a 2xx kept (an envelope is a few hundred bytes); the rest is not read.
constexpr std::size_t kErrorBodyLimit = 1u << 20;
// The largest piece the body reader asks the socket for.
constexpr std::size_t kReadPiece = 1u << 20;
// The largest piece of a TLS body: decrypted and written out while its bytes are still in the cache.
constexpr std::size_t kTlsPiece = 256u << 10;
// What curl waits for a connect without a limit of the client's own.
constexpr std::chrono::milliseconds kDefaultConnectLimit = std::chrono::seconds(300);
constexpr std::chrono::milliseconds kNoLimit = std::chrono::hours(24 * 365);

bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct UrlParts {
  std::string scheme, host, port, effective_port, path, query;
};

std::optional<UrlParts> url_parts(const std::string& text) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  UrlParts parts;
  const bool read = curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
  if (read) {
    parts.scheme = detail::url_part(url, CURLUPART_SCHEME);
    parts.host = detail::url_part(url, CURLUPART_HOST);
    parts.port = detail::url_part(url, CURLUPART_PORT);
    parts.effective_port = detail::url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    parts.path = detail::url_part(url, CURLUPART_PATH);
    parts.query = detail::url_part(url, CURLUPART_QUERY);
  }
  curl_url_cleanup(url);
  if (!read) return std::nullopt;
  return parts;
}

// `location` read against `base`, as curl resolves a redirect; none where it is no URL.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
    std::string text = detail::url_part(url, CURLUPART_URL);
    if (!text.empty()) out = std::move(text);
  }
  curl_url_cleanup(url);
  return out;
}

// The request's bytes as curl would write them (its Host and Accept unless the request sets its own, the
// client's User-Agent, then the request's fields); none for a URL or field this road does not send.
std::optional<std::string> request_bytes(const HttpRequest& request, const HttpClientOptions& options) {
  const auto url = url_parts(request.url);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty() || url->path.empty() || has_line_break(url->path) ||
      has_line_break(url->query))
    return std::nullopt;
  std::string text = "GET " + url->path + (url->query.empty() ? "" : "?" + url->query) + " HTTP/1.1\r\n";
  if (!request.headers.contains("Host"))
    text += "Host: " + url->host + (url->port.empty() ? "" : ":" + url->port) + "\r\n";
  if (!options.user_agent.empty() && !request.headers.contains("User-Agent")) {
    if (has_line_break(options.user_agent)) return std::nullopt;
    text += "User-Agent: " + options.user_agent + "\r\n";
  }
  if (!request.headers.contains("Accept")) text += "Accept: */*\r\n";
  for (const auto& [name, value] : request.headers.fields()) {
    if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos || has_line_break(value))
      return std::nullopt;
    text += name + ": " + value + "\r\n";
  }
  text += "\r\n";
  return text;
}

bool proxied(const std::string& url, const HttpClientOptions& options) {
  switch (options.proxy.mode) {
    case ProxyConfig::Mode::none:
      return false;
    case ProxyConfig::Mode::explicit_:
      return !options.proxy.url.empty();
    case ProxyConfig::Mode::system:
      return !options.proxy.current_system_settings().proxy_for_url(url).value_or("").empty();
  }
  return true;
}

HttpError head_timeout_error() {
  return HttpError(HttpErrorKind::timeout, HttpStage::send, "error sending request", {"operation timed out"});
}

HttpError before_head_error(std::string cause) {
  return HttpError(HttpErrorKind::send, HttpStage::send, "error sending request", {std::move(cause)});
}

HttpError body_error(std::string cause) {
  return HttpError(HttpErrorKind::read, HttpStage::body, "request or response body error",
                   {"error reading a body from connection", std::move(cause)});
}

HttpError body_timeout_error() {
  return HttpError(HttpErrorKind::timeout, HttpStage::body, "request or response body error",
                   {"operation timed out"});
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Waits until `fd` (not owned here, never closed by the wait) is ready for `what`, `limit` at most.
async::Task<boost::system::error_code> wait_fd(int fd, asio::posix::stream_descriptor::wait_type what,
                                               std::chrono::milliseconds limit) {
  const auto ex = co_await asio::this_coro::executor;
  struct Borrowed {
    asio::posix::stream_descriptor io;
    ~Borrowed() { (void)io.release(); }
  } watched{asio::posix::stream_descriptor(ex, fd)};
  co_return co_await detail::wait_ready(watched.io, what, limit);
}

// Whether the connect under way on `fd` is made within `limit`.
async::Task<bool> connected(int fd, std::chrono::milliseconds limit) {
  // Usually made already (a peer on this machine accepts at once): looked at before any wait is set up.
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
    if (limit <= 0ms) co_return false;
    const auto ec = co_await wait_fd(fd, asio::posix::stream_descriptor::wait_write, limit);
    if (ec) co_return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  co_return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}


// The road's TLS: one client context per trust configuration (the system's own trust, as curl's road and
// the WebSocket client have it), sessions kept per origin for the next connection to resume.
struct RoadTls {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<asio::ssl::context>> contexts;
  std::map<std::string, SSL_SESSION*> sessions;  // one reference each
  int origin_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
};
RoadTls& road_tls() {
  static RoadTls* tls = new RoadTls();  // never destroyed: a session callback may run at any exit
  return *tls;
}
// The most origins whose sessions are kept; past it the oldest are let go all at once.
constexpr std::size_t kKeptSessions = 256;

// Keeps a new session (a TLS 1.3 ticket comes after the handshake, with the first reads) for its origin.
int keep_session(SSL* ssl, SSL_SESSION* session) {
  auto& tls = road_tls();
  const auto* origin = static_cast<const std::string*>(SSL_get_ex_data(ssl, tls.origin_index));
  if (origin == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
  std::lock_guard lock(tls.mutex);
  if (tls.sessions.size() >= kKeptSessions && !tls.sessions.contains(*origin)) {
    for (auto& [key, kept] : tls.sessions) SSL_SESSION_free(kept);
    tls.sessions.clear();
  }
  SSL_SESSION*& slot = tls.sessions[*origin];
  if (slot != nullptr) SSL_SESSION_free(slot);
  slot = session;
  return 1;  // the reference is the cache's
}

std::shared_ptr<asio::ssl::context> cached_road_context(const std::pair<std::string, std::string>& settings) {
  auto& tls = road_tls();
  std::lock_guard lock(tls.mutex);
  const auto it = tls.contexts.find(settings);
  return it == tls.contexts.end() ? nullptr : it->second;
}

Result<std::shared_ptr<asio::ssl::context>> make_road_context(std::pair<std::string, std::string> settings) {
  auto ctx = make_trusting_tls_context(settings);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(native, keep_session);
  auto& tls = road_tls();
  std::lock_guard lock(tls.mutex);
  return tls.contexts.emplace(std::move(settings), ctx).first->second;
}


void keep_idle_tls(const std::string& origin, int fd, SSL* ssl) {
  SSL_set_ex_data(ssl, road_tls().origin_index, nullptr);  // its State's key goes with the State
  keep_idle_connection(origin, IdleConnection{fd, ssl, {}});
}

std::string tls_origin(const std::pair<std::string, std::string>& settings, const std::string& host,
                       const std::string& port) {
  return settings.first + "\n" + settings.second + "\n" + host_and_port(host, port);
}

// OpenSSL's socket BIO writes with write(): one to a connection the peer has closed would raise SIGPIPE and
// end the process. This one is the same but for its writes, which are send() with MSG_NOSIGNAL.
int write_without_signal(BIO* bio, const char* data, int size) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  BIO_clear_retry_flags(bio);
  errno = 0;
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

const BIO_METHOD* socket_without_signal() {
  static const BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* own = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                   "socket without SIGPIPE");
    if (own == nullptr) return base;
    BIO_meth_set_write(own, write_without_signal);
    BIO_meth_set_read(own, BIO_meth_get_read(base));
    BIO_meth_set_puts(own, BIO_meth_get_puts(base));
    BIO_meth_set_ctrl(own, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(own, BIO_meth_get_create(base));
    BIO_meth_set_destroy(own, BIO_meth_get_destroy(base));
    return static_cast<const BIO_METHOD*>(own);
  }();
  return method;
}

// `fd` (not closed with it) as the session's transport.
bool set_transport(SSL* ssl, int fd) {
  BIO* bio = BIO_new(socket_without_signal());
  if (bio == nullptr) return false;
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);
  return true;
}

HttpError tls_error(std::string cause) {
  return HttpError(HttpErrorKind::connect, HttpStage::connect, "error trying to connect",
                   {"TLS handshake failed: " + std::move(cause)});
}

// What OpenSSL's queue says went wrong, or `otherwise`.
std::string openssl_reason(std::string otherwise) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return otherwise;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The TLS session on `state`'s connection to `host` (a name, or an address literal) and `port`, its
// handshake done within `limit`: the peer's certificate verified against the system's trust and for
// `host`. Nothing else is written on the connection before this succeeds.
async::Task<HttpResult<void>> start_tls(std::shared_ptr<HttpAheadLink::State> state, std::string host,
                                        std::string port, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto settings = tls_trust_settings();
  auto ctx = cached_road_context(settings);
  if (!ctx) {
    // The first context of a trust configuration reads and parses every system certificate.
    auto load = [settings] { return make_road_context(settings); };
    auto made = co_await async::run_blocking(std::move(load));
    if (!made) co_return tl::unexpected(tls_error(made.error().full_text()));
    ctx = std::move(*made);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx->native_handle());
  if (ssl == nullptr) co_return tl::unexpected(tls_error(openssl_reason("no TLS session could be made")));
  state->ssl = ssl;
  state->origin = tls_origin(settings, host, port);
  in6_addr address6{};
  in_addr address4{};
  const bool literal = ::inet_pton(AF_INET, host.c_str(), &address4) == 1 ||
                       ::inet_pton(AF_INET6, host.c_str(), &address6) == 1;
  static constexpr unsigned char kAlpn[] = "\x08http/1.1";
  const bool set = set_transport(ssl, state->fd) && SSL_set_min_proto_version(ssl, TLS1_2_VERSION) == 1 &&
                   SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn - 1) == 0 &&
                   SSL_set_ex_data(ssl, road_tls().origin_index, &state->origin) == 1 &&
                   (literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                            : SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1);
  if (!set) co_return tl::unexpected(tls_error(openssl_reason("the TLS session could not be set up")));
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  // A body of a declared length is read only to its end; a peer that closes without a close_notify
  // after it loses nothing, and one cut short is told by its length or its chunks.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // One recv brings many records, each read out of OpenSSL's buffer straight into a piece.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, 256 * 1024);
  {
    auto& tls = road_tls();
    std::lock_guard lock(tls.mutex);
    if (const auto it = tls.sessions.find(state->origin); it != tls.sessions.end()) SSL_set_session(ssl, it->second);
  }
  for (;;) {
    ERR_clear_error();
    const int done = SSL_connect(ssl);
    if (done == 1) break;
    const int why = SSL_get_error(ssl, done);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
      const long verified = SSL_get_verify_result(ssl);
      if (verified != X509_V_OK)
        co_return tl::unexpected(
            tls_error(std::string("the peer's certificate is not trusted: ") + X509_verify_cert_error_string(verified)));
      co_return tl::unexpected(tls_error(openssl_reason("the connection was closed during the handshake")));
    }
    const auto left = left_until(deadline);
    if (left <= 0ms)
      co_return tl::unexpected(
          HttpError(HttpErrorKind::timeout, HttpStage::connect, "error trying to connect", {"TLS handshake timed out"}));
    const auto ec = co_await wait_fd(state->fd,
                                     why == SSL_ERROR_WANT_READ ? asio::posix::stream_descriptor::wait_read
                                                                : asio::posix::stream_descriptor::wait_write,
                                     left);
    if (ec == asio::error::timed_out)
      co_return tl::unexpected(
          HttpError(HttpErrorKind::timeout, HttpStage::connect, "error trying to connect", {"TLS handshake timed out"}));
    if (ec) co_return tl::unexpected(tls_error(ec.message()));
  }
  co_return HttpResult<void>{};
}

// How a read or write of the connection went.
enum class Io { done, end, want_read, want_write, failed };

// Up to `size` bytes of the connection (through its TLS session where it has one) into `out`, without waiting.
Io read_wire(const HttpAheadLink::State& state, char* out, std::size_t size, std::size_t& got, std::string& error) {
  got = 0;
  if (state.ssl == nullptr) {
    const auto n = ::recv(state.fd, out, size, MSG_DONTWAIT);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return Io::done;
    }
    if (n == 0) return Io::end;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Io::want_read;
    error = std::string("connection error: ") + std::strerror(errno);
    return Io::failed;
  }
  ERR_clear_error();
  if (SSL_read_ex(state.ssl, out, size, &got) == 1) return Io::done;
  switch (SSL_get_error(state.ssl, 0)) {
    case SSL_ERROR_WANT_READ:
      return Io::want_read;
    case SSL_ERROR_WANT_WRITE:
      return Io::want_write;
    case SSL_ERROR_ZERO_RETURN:
      return Io::end;
    case SSL_ERROR_SYSCALL:
      error = errno != 0 ? std::string("connection error: ") + std::strerror(errno) : "connection closed";
      ERR_clear_error();
      return Io::failed;
    default:
      error = "TLS error: " + openssl_reason("the session failed");
      return Io::failed;
  }
}

// `bytes` written whole on the connection by `deadline`.
async::Task<HttpResult<void>> write_wire(std::shared_ptr<HttpAheadLink::State> state, std::string bytes,
                                         Clock::time_point deadline) {
  if (state->ssl == nullptr) {
    // A new connection's send buffer takes a request this small whole.
    if (::send(state->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(bytes.size()))
      co_return tl::unexpected(before_head_error("connection error: the request could not be written"));
    co_return HttpResult<void>{};
  }
  for (;;) {
    ERR_clear_error();
    std::size_t written = 0;
    const int done = SSL_write_ex(state->ssl, bytes.data(), bytes.size(), &written);
    if (done == 1) co_return HttpResult<void>{};
    const int why = SSL_get_error(state->ssl, done);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE)
      co_return tl::unexpected(before_head_error("TLS error: " + openssl_reason("the request could not be written")));
    const auto left = left_until(deadline);
    if (left <= 0ms) co_return tl::unexpected(head_timeout_error());
    const auto ec = co_await wait_fd(state->fd,
                                     why == SSL_ERROR_WANT_READ ? asio::posix::stream_descriptor::wait_read
                                                                : asio::posix::stream_descriptor::wait_write,
                                     left);
    if (ec == asio::error::timed_out) co_return tl::unexpected(head_timeout_error());
    if (ec) co_return tl::unexpected(before_head_error(ec.message()));
  }
}

// Sets what a connection to the cloud wants: the request leaves at once, and the answer's segments are
// acknowledged at once (a peer's Nagle waiting on our delayed acknowledgement stalled a body for 40 ms).
void set_cloud_socket_options(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// A connection to `host` (a name, resolved off this thread, or an address) and `port`, made within
// `limit`; -1 where none could be made.
async::Task<int> connect_to(std::string host, std::string port, std::chrono::milliseconds limit) {
  const auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + limit;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::ip::tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, limit);
  auto waiting = std::make_shared<bool>(true);
  timer.async_wait([&resolver, waiting](const boost::system::error_code& ec) {
    if (!ec && *waiting) resolver.cancel();
  });
  auto [ec, found] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable_t<async::Executor>{}));
  *waiting = false;
  timer.cancel();
  if (ec) co_return -1;
  for (const auto& entry : found) {
    const auto to = entry.endpoint();
    const int fd = ::socket(to.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) continue;
    if (is_loopback_address(to.data())) set_local_relay_receive_buffer(fd);
    set_cloud_socket_options(fd);
    if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0) co_return fd;
    if (errno == EINPROGRESS && co_await connected(fd, left_until(deadline))) co_return fd;
    ::close(fd);
  }
  co_return -1;
}

// The connection `state`'s head read into `parser` by `deadline`: `got` holds what came, `used` what the
// parser took of it. A 1xx interim answer is passed over, as curl does.
async::Task<HttpResult<void>> read_head(std::shared_ptr<HttpAheadLink::State> state,
                                        std::optional<http::response_parser<http::empty_body>>& parser,
                                        std::string& got, std::size_t& used, Clock::time_point deadline) {
  char buffer[16 * 1024];
  // The peer on this machine usually answers within a moment: watched for that long before a wait.
  const auto watch_until = Clock::now() + kLocalPeerWatch;
  for (;;) {
    while (parser->is_header_done()) {
      const int status = parser->get().result_int();
      if (status < 100 || status > 199 || status == 101) co_return HttpResult<void>{};
      // An interim answer: the final one follows on the same connection.
      got.erase(0, used);
      used = 0;
      parser.emplace();
      parser->header_limit(kHeadLimit);
      parser->eager(false);
      if (got.empty()) break;
      boost::system::error_code ec;
      used += parser->put(asio::buffer(got), ec);
      if (ec && ec != http::error::need_more && !parser->is_header_done())
        co_return tl::unexpected(HttpError::malformed(ec.message()));
    }
    std::size_t n = 0;
    std::string error;
    const Io io = read_wire(*state, buffer, sizeof buffer, n, error);
    if (io == Io::end) co_return tl::unexpected(before_head_error("connection closed before message completed"));
    if (io == Io::failed) co_return tl::unexpected(before_head_error(std::move(error)));
    if (io == Io::want_read || io == Io::want_write) {
      if (io == Io::want_read && Clock::now() < watch_until) continue;
      const auto left = left_until(deadline);
      if (left <= 0ms) co_return tl::unexpected(head_timeout_error());
      const auto ec = co_await wait_fd(state->fd,
                                       io == Io::want_read ? asio::posix::stream_descriptor::wait_read
                                                           : asio::posix::stream_descriptor::wait_write,
                                       left);
      if (ec == asio::error::timed_out) co_return tl::unexpected(head_timeout_error());
      if (ec) co_return tl::unexpected(before_head_error(ec.message()));
      continue;
    }
    got.append(buffer, n);
    boost::system::error_code ec;
    used += parser->put(asio::buffer(got.data() + used, got.size() - used), ec);
    if (ec == http::error::need_more) continue;
    // The peer's answer, only not a well-formed one: asking again would get the same.
    if (ec && !parser->is_header_done()) co_return tl::unexpected(HttpError::malformed(ec.message()));
  }
}

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string origin_of(const std::string& url) {
  const auto parts = url_parts(url);
  return parts ? parts->scheme + "://" + parts->host + ":" + parts->effective_port : std::string();
}

}  // namespace

async::Task<Outcome> get_on_connection_ahead(HttpClient client, HttpRequest request,
                                             std::shared_ptr<ConnectionAhead> ahead) {
  const HttpClientOptions& options = client.options();
  if (!ahead || request.method != HttpMethod::get || !std::holds_alternative<std::monostate>(request.body) ||
      request.cancel || request.timeout || options.timeout || request.before_last_byte ||
      proxied(request.url, options))
    co_return Outcome(std::nullopt);
  for (const auto& layer : client.layers()) layer->on_request(request);
  auto bytes = request_bytes(request, options);
  if (!bytes) co_return Outcome(std::nullopt);
  const auto connect_limit = options.connect_timeout.value_or(kDefaultConnectLimit);
  const auto url = url_parts(request.url);
  const auto ex = co_await asio::this_coro::executor;
  const auto idle = request.idle_timeout ? request.idle_timeout : options.idle_timeout;
  std::shared_ptr<HttpAheadLink::State> state;
  // A TLS connection kept from an earlier answer is taken before the one opened ahead, which is let go.
  bool reused = false;
  if (url->scheme == "https") {
    const std::string origin = tls_origin(tls_trust_settings(), url->host, url->effective_port);
    if (auto kept = take_idle_connection(origin)) {
      state = std::make_shared<HttpAheadLink::State>(ex, kept->fd, idle);
      state->ssl = kept->ssl;
      state->origin = origin;
      SSL_set_ex_data(state->ssl, road_tls().origin_index, &state->origin);
      state->kept = true;
      reused = true;
      if (!ahead->named()) {
        const int unused = ahead->take_started();
        if (unused >= 0) ::close(unused);
      }
    }
  }
  int fd = -1;
  Clock::duration connect_spent{};
  const std::string plain_key = url->scheme == "http" ? plain_origin(url->host, url->effective_port) : std::string();
  if (state) {
  } else if (ahead->named()) {
    if (auto kept = plain_key.empty() ? std::nullopt : take_idle_connection(plain_key)) {
      fd = kept->fd;
      reused = true;
    } else {
      fd = co_await connect_to(url->host, url->effective_port, connect_limit);
    }
  } else {
    const auto connect_started = Clock::now();
    // A plain connection kept from an earlier answer came with the one prepared ahead.
    reused = ahead->kept();
    fd = ahead->take_started();
    if (fd >= 0 && !co_await connected(fd, connect_limit)) {
      ::close(fd);
      fd = -1;
    }
    // The handshake's share of the connect deadline is what the TCP connect left of it.
    connect_spent = Clock::now() - connect_started;
  }
  if (!state && fd < 0) co_return Outcome(std::nullopt);  // nothing sent: curl's road connects and tells why not
  if (!state) {
    state = std::make_shared<HttpAheadLink::State>(ex, fd, idle);
    state->origin = plain_key;
    state->kept = reused;
  }
  if (url->scheme == "https" && !reused) {
    const auto left = std::max(connect_limit - std::chrono::duration_cast<std::chrono::milliseconds>(connect_spent), 1ms);
    if (auto secured = co_await start_tls(state, url->host, url->effective_port, left); !secured)
      co_return tl::unexpected(std::move(secured.error()));
  }

  const auto head_limit = request.head_timeout ? request.head_timeout : options.head_timeout;
  const auto deadline = head_limit ? Clock::now() + *head_limit : Clock::now() + kNoLimit;
  const std::string first_origin = origin_of(request.url);
  int redirects_left = options.follow_redirects ? options.max_redirects : 0;
  std::optional<http::response_parser<http::empty_body>> parser;
  std::string got;
  std::size_t used = 0;
  for (;;) {
    parser.emplace();
    // A kept connection left quick acknowledgement behind with its last body: the answer's first segments
    // are acknowledged at once again, as on a new one.
    if (state->kept) set_cloud_socket_options(state->fd);
    if (auto sent = co_await write_wire(state, *bytes, deadline); !sent) co_return tl::unexpected(std::move(sent.error()));
    parser->header_limit(kHeadLimit);
    parser->eager(false);
    auto head = co_await read_head(state, parser, got, used, deadline);
    if (!head && reused && got.empty() && !head.error().is_timeout() && !head.error().is_malformed()) {
      // A kept connection the peer closed as the request went, nothing of an answer on it: asked again
      // on a new one, as curl does.
      reused = false;
      const int fresh = co_await connect_to(url->host, url->effective_port, connect_limit);
      if (fresh < 0)
        co_return tl::unexpected(HttpError(HttpErrorKind::connect, HttpStage::connect, "error trying to connect",
                                           {"the connection could not be made again"}));
      state = std::make_shared<HttpAheadLink::State>(ex, fresh, idle);
      state->origin = plain_key;
      if (url->scheme == "https") {
        if (auto secured = co_await start_tls(state, url->host, url->effective_port, connect_limit); !secured)
          co_return tl::unexpected(std::move(secured.error()));
      }
      continue;
    }
    reused = false;
    if (!head) co_return tl::unexpected(std::move(head.error()));
    const auto& message = parser->get();
    const auto location = message.find(http::field::location);
    if (!options.follow_redirects || !is_followed_redirect(message.result_int()) || location == message.end()) break;
    if (redirects_left-- <= 0)
      co_return tl::unexpected(
          HttpError(HttpErrorKind::redirect, HttpStage::send, "error following redirect", {"too many redirects"}));
    auto target = resolve_location(request.url, std::string(location->value()));
    const auto parts = target ? url_parts(*target) : std::nullopt;
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
      co_return tl::unexpected(HttpError(HttpErrorKind::redirect, HttpStage::send, "error following redirect",
                                         {"unsupported protocol"}));
    request.url = std::move(*target);
    // As curl keeps them: credentials go to the first origin only.
    if (origin_of(request.url) != first_origin) {
      request.headers.remove("Authorization");
      request.headers.remove("Cookie");
    }
    // Only a proxy leaves the road: curl's transfer speaks to it.
    if (proxied(request.url, options)) {
      HttpAheadAnswer answer;
      answer.head.status = message.result_int();
      answer.head.http_version = message.version() == 10 ? "1.0" : "1.1";
      answer.head.url = request.url;
      request.head_timeout = std::max(left_until(deadline), 1ms);
      answer.elsewhere = std::move(request);
      answer.redirects_left = redirects_left;
      co_return Outcome(std::move(answer));
    }
    bytes = request_bytes(request, options);
    if (!bytes)
      co_return tl::unexpected(HttpError(HttpErrorKind::redirect, HttpStage::send, "error following redirect",
                                         {"a target that cannot be asked"}));
    const auto redirect_deadline = Clock::now() + std::min(connect_limit, std::max(left_until(deadline), 1ms));
    const int next = co_await connect_to(parts->host, parts->effective_port, left_until(redirect_deadline));
    if (next < 0)
      co_return tl::unexpected(HttpError(HttpErrorKind::connect, HttpStage::connect, "error sending request",
                                         {"error trying to connect to the redirect's target"}));
    state = std::make_shared<HttpAheadLink::State>(ex, next, idle);
    if (parts->scheme == "http") state->origin = plain_origin(parts->host, parts->effective_port);
    if (parts->scheme == "https") {
      if (auto secured = co_await start_tls(state, parts->host, parts->effective_port,
                                            std::max(left_until(redirect_deadline), 1ms));
          !secured)
        co_return tl::unexpected(std::move(secured.error()));
    }
    got.clear();
    used = 0;
  }

  const auto& message = parser->get();
  const int status = message.result_int();
  const auto length = parser->content_length();
  state->keep_alive = message.keep_alive();
  HttpAheadAnswer answer;
  answer.head.status = status;
  answer.head.http_version = message.version() == 10 ? "1.0" : "1.1";
  answer.head.url = request.url;
  for (const auto& field : message) answer.head.headers.add(std::string(field.name_string()), std::string(field.value()));
  const bool no_body = status == 204 || status == 304 || (length && *length == 0);
  if (no_body) {
    answer.body.remaining = 0;  // its descriptor is kept all the same: a relay of nothing takes it
  } else if (parser->chunked()) {
    answer.framing = HttpAheadFraming::chunked;
    answer.chunks = std::make_unique<detail::AheadChunks>(std::move(*parser));
  } else if (!length) {
    answer.framing = HttpAheadFraming::close;
  }
  const std::size_t came =
      answer.framing == HttpAheadFraming::length && length ? std::min<std::uint64_t>(got.size() - used, *length)
                                                           : got.size() - used;
  // Bytes past the body on the connection: it cannot carry another request in step.
  if (got.size() - used > came) state->keep_alive = false;
  const int own = ::fcntl(state->fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) co_return tl::unexpected(body_error(std::strerror(errno)));
  answer.body.fd = own;
  // Whoever relays the body by its socket tells when all of it went: the connection may then carry the
  // next request once its link goes.
  answer.body.ended_whole = [weak = std::weak_ptr<HttpAheadLink::State>(state)] {
    if (const auto link = weak.lock()) link->give_to_idle();
  };
  if (!no_body) {
    if (length) answer.body.remaining = *length - came;
    if (came > 0) answer.body.before.push_back(got.substr(used, came));
  }
  answer.link = std::make_shared<HttpAheadLink>(state);
  if (answer.head.is_success()) {
    for (const auto& layer : client.layers()) layer->on_response(answer.head);
    // A relay reads a plain body by its socket with no deadline of its own; a TLS body is only read by
    // HttpAheadBodyReader, whose every wait has the idle deadline (and whose bytes may wait inside
    // OpenSSL, where the socket's quiet would not show them).
    if (answer.framing == HttpAheadFraming::length && state->ssl == nullptr) state->watch_idle();
    co_return Outcome(std::move(answer));
  }
  // Any other answer is the caller's with its body, read here on the same connection: asking again would
  // only ask twice.
  std::string body;
  {
    HttpAheadBodyReader reader(answer);
    for (;;) {
      const auto left = left_until(deadline);
      if (left <= 0ms) co_return tl::unexpected(head_timeout_error());
      auto piece = co_await reader.next(idle ? std::min(*idle, left) : left);
      if (!piece && piece.error().is_malformed()) co_return tl::unexpected(std::move(piece.error()));
      if (!piece || !*piece) break;  // cut short: the envelope is read from what came
      body += **piece;
      if (body.size() >= kErrorBodyLimit) {
        body.resize(kErrorBodyLimit);
        break;
      }
    }
  }
  answer.framing = HttpAheadFraming::length;
  answer.chunks.reset();
  answer.body = HttpSocketBody();
  answer.body.before.push_back(std::move(body));
  for (const auto& layer : client.layers()) layer->on_response(answer.head);
  co_return Outcome(std::move(answer));
}

struct HttpAheadBodyReader::Socket {
  explicit Socket(asio::posix::stream_descriptor io) : io(std::move(io)) {}
  asio::posix::stream_descriptor io;
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadPiece);
};

HttpAheadBodyReader::HttpAheadBodyReader(HttpAheadAnswer& answer) : answer_(answer) {
  if (answer_.framing == HttpAheadFraming::chunked)
    for (std::string& piece : answer_.body.before) raw_ += std::move(piece);
}

HttpAheadBodyReader::~HttpAheadBodyReader() = default;

void HttpAheadBodyReader::ended_cleanly() {
  // A connection whose answer is read to its end, nothing after it, may carry the next request.
  if (!raw_.empty() || ended_) return;
  socket_.reset();  // its descriptor leaves the reactor before the connection is another exchange's
  answer_.link->state_->give_to_idle();
}

async::Task<HttpResult<std::optional<std::string>>> HttpAheadBodyReader::next(std::chrono::milliseconds idle) {
  using Piece = HttpResult<std::optional<std::string>>;
  if (done_) co_return Piece(std::nullopt);
  HttpSocketBody& body = answer_.body;
  const HttpAheadFraming framing = answer_.framing;
  if (framing != HttpAheadFraming::chunked && given_ < body.before.size()) {
    // The writer of a declared length may ask no more once it has it all: the end is told with its bytes.
    if (framing == HttpAheadFraming::length && body.remaining == 0 && given_ + 1 == body.before.size())
      ended_cleanly();
    co_return Piece(std::move(body.before[given_++]));
  }
  for (;;) {
    if (framing == HttpAheadFraming::chunked && !raw_.empty()) {
      auto& parser = answer_.chunks->parser;
      std::string out(raw_.size(), '\0');  // the decoded bytes are never more than the raw ones
      std::size_t consumed = 0;
      std::size_t produced = 0;
      while (consumed < raw_.size() && !parser.is_done()) {
        auto& buffer = parser.get().body();
        buffer.data = out.data() + produced;
        buffer.size = out.size() - produced;
        buffer.more = true;
        boost::system::error_code ec;
        const std::size_t n = parser.put(asio::buffer(raw_.data() + consumed, raw_.size() - consumed), ec);
        consumed += n;
        produced = out.size() - buffer.size;
        if (ec == http::error::need_more || ec == http::error::need_buffer) {
          if (n == 0) break;
          continue;
        }
        if (ec) {
          done_ = true;
          co_return tl::unexpected(HttpError(HttpErrorKind::malformed, HttpStage::body,
                                             "request or response body error", {"chunks that are no HTTP: " + ec.message()}));
        }
      }
      raw_.erase(0, consumed);
      out.resize(produced);
      if (parser.is_done()) {
        done_ = true;
        ended_cleanly();
      }
      if (!out.empty()) {
        ++given_;
        co_return Piece(std::move(out));
      }
      if (done_) co_return Piece(std::nullopt);
    } else if (framing == HttpAheadFraming::chunked && answer_.chunks->parser.is_done()) {
      done_ = true;
      ended_cleanly();
      co_return Piece(std::nullopt);
    }
    if (framing == HttpAheadFraming::length && body.remaining == 0) {
      done_ = true;
      ended_cleanly();
      co_return Piece(std::nullopt);
    }
    if (!socket_) {
      const auto ex = co_await asio::this_coro::executor;
      socket_ = std::make_unique<Socket>(asio::posix::stream_descriptor(ex, body.release()));
      boost::system::error_code ignored;
      socket_->io.non_blocking(true, ignored);
    }
    HttpAheadLink::State& link = *answer_.link->state_;
    if (link.ssl != nullptr) {
      // Decrypted straight into the piece the page is written from (a chunked body into the raw bytes
      // to decode), the piece given back last read into again.
      const bool raw = framing == HttpAheadFraming::chunked;
      std::size_t want = kTlsPiece;
      if (framing == HttpAheadFraming::length)
        want = static_cast<std::size_t>(std::min<std::uint64_t>(body.remaining, want));
      std::string piece;
      char* into = socket_->buffer.get();
      if (!raw) {
        piece = std::move(spare_);
        // A piece given back whole is as long as the next: nothing of it is filled before the read.
        piece.resize(want);
        into = piece.data();
      }
      std::size_t filled = 0;
      while (!ended_ && filled < want) {
        std::size_t n = 0;
        std::string error;
        const Io io = read_wire(link, into + filled, want - filled, n, error);
        if (io == Io::done) {
          filled += n;
          // The body's first bytes go out as they come (the page's first byte waits on nothing more).
          if (given_ == 0 && !raw) break;
          continue;
        }
        if (io == Io::end) {
          ended_ = true;
          break;
        }
        if (io == Io::failed) {
          done_ = true;
          co_return tl::unexpected(body_error(link.shut ? "the connection was ended" : error));
        }
        // A later piece is filled whole before it goes (a piece given back whole is read into again with
        // nothing of it filled first; a short one would cost a fill of the rest); chunks to decode go as
        // they come.
        if (filled > 0 && raw) break;
        const auto waited = co_await detail::wait_ready(
            socket_->io,
            io == Io::want_read ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
            idle);
        if (waited == asio::error::timed_out) {
          done_ = true;
          co_return tl::unexpected(body_timeout_error());
        }
      }
      if (ended_ && link.shut) {
        done_ = true;
        co_return tl::unexpected(body_error("the connection was ended"));
      }
      if (raw) {
        if (filled == 0) {
          done_ = true;
          co_return tl::unexpected(body_error("end of file before message length reached"));
        }
        raw_.append(into, filled);
        continue;
      }
      piece.resize(filled);
      if (framing == HttpAheadFraming::length) {
        body.remaining -= filled;
        if (body.remaining == 0) ended_cleanly();
      }
      if (filled > 0) {
        ++given_;
        co_return Piece(std::move(piece));
      }
      done_ = true;
      if (framing == HttpAheadFraming::close) co_return Piece(std::nullopt);
      co_return tl::unexpected(body_error("end of file before message length reached"));
    }
    std::size_t want = kReadPiece;
    if (framing == HttpAheadFraming::length) want = static_cast<std::size_t>(std::min<std::uint64_t>(body.remaining, want));
    // Read into the reader's own buffer: a piece costs a copy of what came, not a fill of its whole size.
    boost::system::error_code ec;
    const std::size_t n = socket_->io.read_some(asio::buffer(socket_->buffer.get(), want), ec);
    if (!ec && n > 0) {
      if (framing == HttpAheadFraming::chunked) {
        raw_.append(socket_->buffer.get(), n);
        continue;
      }
      std::string piece(socket_->buffer.get(), n);
      if (framing == HttpAheadFraming::length) {
        body.remaining -= n;
        // The writer of a declared length may ask no more once it has it all: the end is told with its bytes.
        if (body.remaining == 0) ended_cleanly();
      }
      ++given_;
      co_return Piece(std::move(piece));
    }
    if (ec == asio::error::eof && framing == HttpAheadFraming::close && !link.shut) {
      done_ = true;
      co_return Piece(std::nullopt);
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      done_ = true;
      co_return tl::unexpected(
          body_error(ec && ec != asio::error::eof ? ec.message() : "end of file before message length reached"));
    }
    const auto waited = co_await detail::wait_ready(socket_->io, asio::posix::stream_descriptor::wait_read, idle);
    if (waited == asio::error::timed_out) {
      done_ = true;
      co_return tl::unexpected(body_timeout_error());
    }
  }
}

}  // namespace tarvo::net
