#pragma once
// The WebSocket client's connection, shared by ws_client.cpp and the two files that instantiate it, one
// per stream (plain TCP, TLS): Beast's stream templates are slow to compile, and each stream in its own
// file lets them compile side by side and a change to the client's entry points rebuild neither.
// Only those three files include this.
#include "net/ws_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <exception>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/host_port.h"
#include "net/socket_flags.h"
#include "net/tunnel.h"

namespace tarvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace ws_detail {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxErrorBody = 64 * 1024;
constexpr std::size_t kEventRoom = 64;  // queued read events (data messages are held to kDataAhead)
constexpr int kDataAhead = 2;           // whole data messages read ahead of the caller

using Strand = asio::strand<asio::any_io_executor>;
using Event = WsResult<WsMessage>;
using EventChannel = asio::experimental::concurrent_channel<void(error_code, Event)>;

inline tl::unexpected<WsError> ws_fail(WsErrorKind kind, Error error) {
  WsError e;
  e.kind = kind;
  e.error = std::move(error);
  return tl::unexpected<WsError>(std::move(e));
}

inline tl::unexpected<WsError> ws_fail(WsErrorKind kind, std::string message) {
  return ws_fail(kind, Error(std::move(message)));
}

inline Error with_cause(std::string message, const error_code& ec) {
  return Error(std::move(message), Error::os(ec.message(), ec.value()));
}

struct ParsedUrl {
  std::string url;
  bool tls = false;
  std::string scheme;
  std::string host;  // without brackets
  std::uint16_t port = 0;
  std::string host_header;
  std::string target;
};

inline bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

inline bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

inline bool close_code_allowed(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

}  // namespace ws_detail

using namespace ws_detail;

// The connection's state. Everything that touches the stream runs on `strand`; the event channel is the
// only thing other threads touch directly.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(Strand strand, WsConnectOptions options)
      : strand_(std::move(strand)),
        options_(std::move(options)),
        events_(strand_, kEventRoom),
        room_(strand_),
        close_timer_(strand_) {}
  virtual ~WsConnection() = default;

  virtual asio::awaitable<WsResult<void>> run_connect(ParsedUrl url) = 0;
  virtual asio::awaitable<void> read_loop() = 0;
  // `gate`, when set, runs before the frame holding the message's last byte (see WsLastByteGate).
  virtual asio::awaitable<WsResult<void>> write_message(bool text, std::string data, WsLastByteGate gate) = 0;
  virtual asio::awaitable<WsResult<void>> write_control(bool ping, std::string payload) = 0;
  virtual asio::awaitable<WsResult<void>> write_close(std::optional<std::uint16_t> code, std::string reason,
                                                      std::chrono::milliseconds wait) = 0;
  virtual void close_socket() = 0;

  // Any thread. Pending reads end with cancelled; the read loop stops.
  void abort() {
    aborted_.store(true);
    open_.store(false);
    asio::post(strand_, [self = shared_from_this()] {
      self->close_socket();
      self->room_.cancel();
      self->events_.cancel();
    });
  }

  // Where the read loop ends. An exception that escaped it becomes the reader's last event (or, with no
  // room for one, ends the reader's wait), so the owner learns that the connection is over and why.
  void read_loop_ended(std::exception_ptr e) {
    if (!e) return;
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    open_.store(false);
    if (!events_.try_send(error_code{}, Event(ws_fail(WsErrorKind::read, "WebSocket read loop failed: " + what))))
      events_.cancel();
  }

  asio::awaitable<WsResult<WsMessage>> read() {
    if (aborted_.load()) co_return ws_fail(WsErrorKind::cancelled, "WebSocket connection aborted");
    if (ended_.load()) co_return ws_fail(WsErrorKind::closed, "WebSocket connection already closed");
    auto [ec, event] = co_await events_.async_receive(kTuple);
    if (aborted_.load()) co_return ws_fail(WsErrorKind::cancelled, "WebSocket connection aborted");
    if (ec) co_return ws_fail(WsErrorKind::cancelled, with_cause("WebSocket read cancelled", ec));
    const bool data = event && (event->kind == WsMessageKind::text || event->kind == WsMessageKind::binary);
    if (data) {
      asio::post(strand_, [self = shared_from_this()] {
        --self->data_ahead_;
        self->room_.cancel();
      });
    } else if (!event || event->kind == WsMessageKind::close) {
      ended_.store(true);
    }
    co_return std::move(event);
  }

  bool is_open() const { return open_.load(); }
  const WsHandshakeInfo& handshake() const { return handshake_; }
  const Strand& strand() const { return strand_; }

  void watch_cancel() {
    if (!options_.cancel) return;
    std::weak_ptr<WsConnection> weak = weak_from_this();
    cancel_registration_ = options_.cancel->on_cancel([weak] {
      if (auto self = weak.lock()) self->abort();
    });
  }

 protected:
  // A FIFO lock over the writes; only used on the strand, so plain members suffice.
  asio::awaitable<void> lock_writes() {
    if (!write_busy_) {
      write_busy_ = true;
      co_return;
    }
    auto waiter = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
    write_waiters_.push_back(waiter);
    co_await waiter->async_wait(kTuple);  // woken by unlock_writes, which hands the lock over
  }
  void unlock_writes() {
    if (write_waiters_.empty()) {
      write_busy_ = false;
      return;
    }
    auto next = write_waiters_.front();
    write_waiters_.pop_front();
    next->cancel();
  }

  // Room for one more read-ahead data message.
  asio::awaitable<bool> wait_for_room() {
    while (data_ahead_ >= kDataAhead) {
      if (aborted_.load()) co_return false;
      room_.expires_at(asio::steady_timer::time_point::max());
      co_await room_.async_wait(kTuple);
    }
    co_return !aborted_.load();
  }

  void push(Event event) { events_.try_send(error_code{}, std::move(event)); }

  asio::awaitable<void> push_terminal(Event event) {
    open_.store(false);
    if (aborted_.load()) co_return;
    co_await events_.async_send(error_code{}, std::move(event), kTuple);
  }

  WsResult<void> check_writable() const {
    if (aborted_.load()) return ws_fail(WsErrorKind::cancelled, "WebSocket connection aborted");
    if (!open_.load() || closing_) return ws_fail(WsErrorKind::closed, "WebSocket connection already closed");
    return {};
  }

  Strand strand_;
  WsConnectOptions options_;
  EventChannel events_;
  asio::steady_timer room_;
  asio::steady_timer close_timer_;
  int data_ahead_ = 0;
  bool write_busy_ = false;
  bool closing_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> write_waiters_;
  std::atomic<bool> open_{false};
  std::atomic<bool> aborted_{false};
  std::atomic<bool> ended_{false};
  WsHandshakeInfo handshake_;
  CancelToken::Registration cancel_registration_;
  // Set while connecting, when a deadline or the token stops the attempt.
  std::optional<WsErrorKind> connect_abort_;
  tcp::resolver* resolver_ = nullptr;
  // With a per-phase limit: re-arms the connect deadline for the named phase.
  std::function<void(const char*)> start_phase_;
  const char* phase_ = nullptr;
};

template <class NextLayer>
class WsConnectionT final : public WsConnection {
  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

 public:
  WsConnectionT(Strand strand, WsConnectOptions options, std::shared_ptr<ssl::context> ctx)
      : WsConnection(strand, std::move(options)), ctx_(std::move(ctx)), ws_(make_stream(strand, ctx_)) {}

  void close_socket() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  asio::awaitable<WsResult<void>> run_connect(ParsedUrl url) override {
    asio::steady_timer deadline(strand_);
    std::weak_ptr<WsConnection> weak = weak_from_this();
    auto stop = [weak](WsErrorKind why) {
      if (auto self = weak.lock()) {
        auto* me = static_cast<WsConnectionT*>(self.get());
        if (me->connect_abort_) return;
        me->connect_abort_ = why;
        if (me->resolver_) me->resolver_->cancel();
        me->close_socket();
      }
    };
    if (options_.connect_timeout.count() > 0) {
      deadline.expires_after(options_.connect_timeout);
      deadline.async_wait([stop](error_code ec) {
        if (!ec) stop(WsErrorKind::timeout);
      });
    }
    if (options_.phase_timeout.count() > 0) {
      start_phase_ = [this, &deadline, stop](const char* phase) {
        phase_ = phase;
        deadline.expires_after(options_.phase_timeout);  // drops the earlier wait
        deadline.async_wait([stop](error_code ec) {
          if (!ec) stop(WsErrorKind::timeout);
        });
      };
    }
    CancelToken::Registration reg;
    if (options_.cancel) {
      auto strand = strand_;
      reg = options_.cancel->on_cancel(
          [strand, stop] { asio::post(strand, [stop] { stop(WsErrorKind::cancelled); }); });
    }
    auto result = co_await connect_steps(url);
    deadline.cancel();
    start_phase_ = nullptr;
    reg.reset();
    if (!result && connect_abort_) {
      if (*connect_abort_ == WsErrorKind::timeout && phase_)
        co_return ws_fail(WsErrorKind::timeout, fmt::format("{} timed out", phase_));
      if (*connect_abort_ == WsErrorKind::timeout)
        co_return ws_fail(WsErrorKind::timeout,
                          fmt::format("WebSocket connect to {} timed out after {} ms", url.host_header,
                                      options_.connect_timeout.count()));
      co_return ws_fail(WsErrorKind::cancelled, "WebSocket connect cancelled");
    }
    if (result && connect_abort_) {
      // The stop came after the last step finished: the socket is gone all the same.
      co_return ws_fail(*connect_abort_, *connect_abort_ == WsErrorKind::timeout
                                             ? "WebSocket connect timed out"
                                             : "WebSocket connect cancelled");
    }
    co_return result;
  }

  asio::awaitable<void> read_loop() override {
    auto self = shared_from_this();  // keeps the connection while reading
    for (;;) {
      if (!co_await wait_for_room()) co_return;
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
      if (aborted_.load()) co_return;
      if (!ec) {
        ++data_ahead_;
        WsMessage m;
        m.kind = ws_.got_text() ? WsMessageKind::text : WsMessageKind::binary;
        m.data = beast::buffers_to_string(buffer.data());
        auto [sec] = co_await events_.async_send(error_code{}, Event(std::move(m)), kTuple);
        if (sec) co_return;
        continue;
      }
      if (ec == websocket::error::closed) {
        WsMessage m;
        m.kind = WsMessageKind::close;
        const auto& reason = ws_.reason();
        if (reason.code != websocket::close_code::none)
          m.close_code = static_cast<std::uint16_t>(reason.code);
        m.data = std::string(reason.reason.data(), reason.reason.size());
        co_await push_terminal(Event(std::move(m)));
      } else if (ec == websocket::error::message_too_big || ec == http::error::buffer_overflow) {
        co_await push_terminal(ws_fail(
            WsErrorKind::too_big,
            fmt::format("WebSocket message larger than the {} byte limit", options_.max_message_size)));
      } else if (ec == asio::error::eof || ec == http::error::end_of_stream ||
                 ec == ssl::error::stream_truncated || ec == asio::error::connection_reset) {
        co_await push_terminal(
            ws_fail(WsErrorKind::ended, with_cause("WebSocket stream ended without a Close frame", ec)));
      } else {
        co_await push_terminal(ws_fail(WsErrorKind::read, with_cause("WebSocket read failed", ec)));
      }
      co_return;
    }
  }

  asio::awaitable<WsResult<void>> write_message(bool text, std::string data, WsLastByteGate gate) override {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (auto ok = check_writable(); !ok) co_return ok;
    co_await lock_writes();
    auto unlock = finally([this] { unlock_writes(); });
    if (auto ok = check_writable(); !ok) co_return ok;
    ws_.text(text);
    const std::size_t frag = std::max<std::size_t>(options_.fragment_size, 1);
    error_code ec;
    const bool gated = gate && !data.empty();
    if (!gated && data.size() <= frag) {
      std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(data), kTuple);
    } else {
      // In fragments; a gated message's every byte but the last in frames that leave it open, the last one
      // after the gate.
      const std::size_t before_gate = gated ? data.size() - 1 : data.size();
      std::size_t offset = 0;
      while (offset < before_gate && !ec) {
        auto len = std::min(frag, before_gate - offset);
        bool fin = !gated && offset + len == data.size();
        std::tie(ec, std::ignore) =
            co_await ws_.async_write_some(fin, asio::buffer(data.data() + offset, len), kTuple);
        offset += len;
      }
      if (gated && !ec) {
        try {
          co_await gate();
        } catch (const std::exception&) {
          // The message goes as it would without the gate.
        }
        std::tie(ec, std::ignore) =
            co_await ws_.async_write_some(true, asio::buffer(data.data() + before_gate, 1), kTuple);
      }
    }
    if (ec) co_return write_error(ec);
    co_return WsResult<void>{};
  }

  asio::awaitable<WsResult<void>> write_control(bool ping, std::string payload) override {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (payload.size() > 125)
      co_return ws_fail(WsErrorKind::invalid, "WebSocket control payload longer than 125 bytes");
    if (auto ok = check_writable(); !ok) co_return ok;
    co_await lock_writes();
    auto unlock = finally([this] { unlock_writes(); });
    if (auto ok = check_writable(); !ok) co_return ok;
    websocket::ping_data pd(payload.data(), payload.size());
    auto [ec] = ping ? co_await ws_.async_ping(pd, kTuple) : co_await ws_.async_pong(pd, kTuple);
    if (ec) co_return write_error(ec);
    co_return WsResult<void>{};
  }

  asio::awaitable<WsResult<void>> write_close(std::optional<std::uint16_t> code, std::string reason,
                                              std::chrono::milliseconds wait) override {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (code && !close_code_allowed(*code))
      co_return ws_fail(WsErrorKind::invalid, fmt::format("close code {} may not be sent", *code));
    if (!code && !reason.empty())
      co_return ws_fail(WsErrorKind::invalid, "a close reason needs a close code");
    if (reason.size() > 123) co_return ws_fail(WsErrorKind::invalid, "close reason longer than 123 bytes");
    if (aborted_.load() || !open_.load() || closing_) co_return WsResult<void>{};
    closing_ = true;
    co_await lock_writes();
    auto unlock = finally([this] { unlock_writes(); });
    std::weak_ptr<WsConnection> weak = weak_from_this();
    close_timer_.expires_after(wait);
    close_timer_.async_wait([weak](error_code ec) {
      if (auto self = weak.lock(); self && !ec) static_cast<WsConnectionT*>(self.get())->close_socket();
    });
    websocket::close_reason cr;
    if (code) {
      cr.code = *code;
      cr.reason.assign(reason.data(), reason.size());
    }
    auto [ec] = co_await ws_.async_close(cr, kTuple);
    close_timer_.cancel();
    open_.store(false);
    if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted && !aborted_.load()) {
      close_socket();
      co_return ws_fail(WsErrorKind::write, with_cause("WebSocket close failed", ec));
    }
    co_return WsResult<void>{};
  }

 private:
  template <class F>
  struct Finally {
    F f;
    ~Finally() { f(); }
  };
  template <class F>
  static Finally<F> finally(F f) {
    return Finally<F>{std::move(f)};
  }

  static websocket::stream<NextLayer> make_stream(const Strand& strand,
                                                  const std::shared_ptr<ssl::context>& ctx) {
    if constexpr (kTls) {
      return websocket::stream<NextLayer>(strand, *ctx);
    } else {
      (void)ctx;
      return websocket::stream<NextLayer>(strand);
    }
  }

  tl::unexpected<WsError> write_error(const error_code& ec) {
    if (aborted_.load()) return ws_fail(WsErrorKind::cancelled, "WebSocket connection aborted");
    if (ec == websocket::error::closed)
      return ws_fail(WsErrorKind::closed, "WebSocket connection already closed");
    return ws_fail(WsErrorKind::write, with_cause("WebSocket send failed", ec));
  }

  asio::awaitable<WsResult<void>> connect_steps(ParsedUrl url) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    auto proxy = options_.dial ? Result<std::optional<ProxyEndpoint>>{} : proxy_for(options_.proxy, url.url);
    if (!proxy) co_return ws_fail(WsErrorKind::proxy, proxy.error());
    if (options_.dial) {
      auto dialed = co_await options_.dial(socket, url.host, url.port);
      if (!dialed) co_return ws_fail(WsErrorKind::connect, dialed.error());
    } else if (*proxy) {
      auto tunnel = co_await open_tunnel(socket, **proxy, url.host, url.port);
      if (!tunnel) co_return ws_fail(WsErrorKind::proxy, tunnel.error());
    } else {
      tcp::resolver resolver(strand_);
      resolver_ = &resolver;
      auto [rec, endpoints] = co_await resolver.async_resolve(url.host, std::to_string(url.port), kTuple);
      resolver_ = nullptr;
      if (rec)
        co_return ws_fail(WsErrorKind::connect,
                          with_cause(fmt::format("resolving {} failed", url.host), rec));
      if (connect_abort_) co_return ws_fail(*connect_abort_, "stopped");
      auto [cec, ep] = co_await beast::get_lowest_layer(ws_).async_connect(endpoints, kTuple);
      if (cec)
        co_return ws_fail(WsErrorKind::connect,
                          with_cause(fmt::format("connecting to {} failed", url.host_header), cec));
      // Asio opened this one itself, without close-on-exec.
      set_close_on_exec(beast::get_lowest_layer(ws_).socket().native_handle());
    }
    if (connect_abort_) co_return ws_fail(*connect_abort_, "stopped");
    socket.set_option(tcp::no_delay(true));

    if constexpr (kTls) {
      if (start_phase_) start_phase_("TLS handshake");
      auto& tls = ws_.next_layer();
      if (!is_ip_literal(url.host) && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
        co_return ws_fail(WsErrorKind::tls, fmt::format("invalid server name '{}'", url.host));
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(url.host));
      auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
      if (tec) {
        Error cause = Error::os(tec.message(), tec.value());
        long verify = SSL_get_verify_result(tls.native_handle());
        if (verify != X509_V_OK)
          cause = Error(
              fmt::format("certificate verification failed: {}", X509_verify_cert_error_string(verify)));
        co_return ws_fail(WsErrorKind::tls,
                          Error(fmt::format("TLS handshake with {} failed", url.host), cause));
      }
    }

    for (const auto& [name, value] : options_.headers) {
      if (name.empty() || has_line_break(name) || has_line_break(value) ||
          name.find(':') != std::string::npos)
        co_return ws_fail(WsErrorKind::invalid, "invalid WebSocket request header");
    }
    std::string protocols;
    for (const auto& p : options_.subprotocols) {
      if (has_line_break(p) || p.find(',') != std::string::npos)
        co_return ws_fail(WsErrorKind::invalid, "invalid WebSocket subprotocol");
      if (!protocols.empty()) protocols += ", ";
      protocols += p;
    }
    ws_.set_option(websocket::stream_base::decorator(
        [headers = options_.headers, protocols,
         bare = options_.bare_upgrade_request](websocket::request_type& req) {
          if (bare) req.erase(http::field::user_agent);
          if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
          for (const auto& [name, value] : headers) req.set(name, value);
        }));
    ws_.read_message_max(options_.max_message_size);
    ws_.auto_fragment(false);

    websocket::response_type res;
    if (start_phase_) start_phase_("WebSocket handshake");
    auto [hec] = co_await ws_.async_handshake(res, url.host_header, url.target, kTuple);
    if (hec) {
      if (res.result_int() != 0 && res.result_int() != 101) {
        WsError e;
        e.kind = WsErrorKind::handshake;
        e.http_status = static_cast<int>(res.result_int());
        e.http_reason = std::string(res.reason());
        e.http_body = res.body().substr(0, kMaxErrorBody);
        e.error = Error(e.http_reason.empty() ? fmt::format("WebSocket handshake refused: {}", e.http_status)
                                              : fmt::format("WebSocket handshake refused: {} {}",
                                                            e.http_status, e.http_reason));
        co_return tl::unexpected<WsError>(std::move(e));
      }
      if (connect_abort_) co_return ws_fail(*connect_abort_, "stopped");
      co_return ws_fail(WsErrorKind::handshake, with_cause("WebSocket handshake failed", hec));
    }
    handshake_.status = static_cast<int>(res.result_int());
    handshake_.reason = std::string(res.reason());
    handshake_.subprotocol = std::string(res[http::field::sec_websocket_protocol]);
    if (!handshake_.subprotocol.empty() &&
        std::find(options_.subprotocols.begin(), options_.subprotocols.end(), handshake_.subprotocol) ==
            options_.subprotocols.end()) {
      close_socket();
      co_return ws_fail(WsErrorKind::handshake,
                        "WebSocket handshake failed: server chose a subprotocol not offered");
    }

    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (!options_.report_control_frames || kind == websocket::frame_type::close) return;
      WsMessage m;
      m.kind = kind == websocket::frame_type::ping ? WsMessageKind::ping : WsMessageKind::pong;
      m.data = std::string(payload.data(), payload.size());
      push(Event(std::move(m)));
    });
    open_.store(true);
    co_return WsResult<void>{};
  }

  std::shared_ptr<ssl::context> ctx_;
  websocket::stream<NextLayer> ws_;
};

// The connection over a plain TCP stream (ws_connection_plain.cpp) and over TLS (ws_connection_tls.cpp).
std::shared_ptr<WsConnection> make_plain_ws_connection(Strand strand, WsConnectOptions options);
std::shared_ptr<WsConnection> make_tls_ws_connection(Strand strand, WsConnectOptions options,
                                                     std::shared_ptr<ssl::context> ctx);

}  // namespace tarvo::net
