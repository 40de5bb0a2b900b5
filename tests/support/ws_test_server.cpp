/*
 * Runs a WebSocket server whose replies a client steers through the text messages it sends. The
 * constructor binds and listens, then starts one thread that runs every coroutine: accept_loop()
 * starts a session per connection, through tls_session() first when TLS is on. A session reads the
 * upgrade request, refuses or accepts it, then loops over messages until an error, a Close or a
 * drop. Options stay fixed once the thread runs, so they are read without a lock; what the
 * sessions note in Seen is shared with the test's thread under the mutex.
 */
#include "support/ws_test_server.h"
#include "support/test_home.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/async/task.h"

namespace tarvo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes each awaited operation return its error code in a tuple instead of throwing, so a peer
// that hangs up is an ordinary value to check.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct WsTestServer::Impl {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  ssl::context tls_ctx{ssl::context::tls_server};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Seen seen;

  template <class F>
  void record(F f) {
    {
      std::lock_guard lock(mutex);
      f(seen);
    }
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Counted before any handshake, so a connection that fails TLS or is refused counts too.
      record([](Seen& s) { ++s.connections; });
      if (options.tls) {
        asio::co_spawn(io, tls_session(std::move(socket)), asio::detached);
      } else {
        // Spawned rather than awaited, so the loop goes back to accepting while this session is
        // open.
        asio::co_spawn(io, session(websocket::stream<beast::tcp_stream>(std::move(socket))), asio::detached);
      }
    }
  }

  asio::awaitable<void> tls_session(tcp::socket socket) {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), tls_ctx);
    auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
    // A client that rejects the certificate ends here: it is counted as a connection but leaves no
    // request headers.
    if (ec) co_return;
    co_await session(std::move(ws));
  }

  template <class Stream>
  asio::awaitable<void> session(websocket::stream<Stream> ws) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The upgrade request is read as plain HTTP first, so it can be recorded and refused;
    // async_accept() below then takes the parsed request.
    auto [rec, rn] = co_await http::async_read(ws.next_layer(), buffer, req, kTuple);
    if (rec) co_return;
    record([&](Seen& s) {
      // Seen keeps only the latest upgrade request, so a second connection replaces the headers of
      // the first.
      s.request_headers.clear();
      for (const auto& field : req) s.request_headers.emplace_back(field.name_string(), field.value());
      s.request_target = std::string(req.target());
    });
    if (options.refuse_status != 0) {
      http::response<http::string_body> res{static_cast<http::status>(options.refuse_status), 11};
      res.set(http::field::content_type, "text/plain");
      res.body() = options.refuse_body;
      // Sets Content-Length from the body, so the body must be in place before this.
      res.prepare_payload();
      res.keep_alive(false);
      co_await http::async_write(ws.next_layer(), res, kTuple);
      error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    std::string chosen = options.force_subprotocol;
    if (chosen.empty()) {
      std::string_view offered = req[http::field::sec_websocket_protocol];
      // Walks the client's list in its own order, so the client's preference wins over the order
      // of accept_subprotocols. Offered "a, b" with only "b" accepted, the first round finds
      // nothing and leaves " b", which is trimmed and chosen. With no match, chosen stays empty
      // and the answer names no subprotocol.
      while (!offered.empty() && chosen.empty()) {
        auto comma = offered.find(',');
        auto item = offered.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        for (const auto& p : options.accept_subprotocols)
          if (p == item) chosen = p;
        // The last item needs its own case: npos + 1 wraps to 0, which would hand back the same
        // text and repeat the loop for ever.
        offered = comma == std::string_view::npos ? std::string_view{} : offered.substr(comma + 1);
      }
    }
    // Must be set before async_accept(), which builds the response.
    ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
      if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
    }));
    ws.read_message_max(options.max_message_size);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      // The read loop records the Close, where its code and reason can be had from ws.reason().
      if (kind == websocket::frame_type::close) return;
      // The payload is a view that holds only during this callback, hence the copy.
      std::string p(payload);
      record([&](Seen& s) { (kind == websocket::frame_type::ping ? s.pings : s.pongs).push_back(p); });
    });
    auto [aec] = co_await ws.async_accept(req, kTuple);
    if (aec) co_return;

    for (;;) {
      beast::flat_buffer message;
      auto [ec, n] = co_await ws.async_read(message, kTuple);
      if (ec) {
        // Only a proper Close counts. A connection that just breaks ends the session with
        // got_close still false.
        if (ec == websocket::error::closed) {
          auto reason = ws.reason();
          record([&](Seen& s) {
            s.got_close = true;
            s.close_code = reason.code == websocket::close_code::none
                               ? std::nullopt
                               : std::optional<std::uint16_t>(static_cast<std::uint16_t>(reason.code));
            s.close_reason = std::string(reason.reason.data(), reason.reason.size());
          });
        }
        co_return;
      }
      // Counts commands as well as messages to echo.
      record([](Seen& s) { ++s.messages; });
      std::string data = beast::buffers_to_string(message.data());
      // Commands work only as text; a binary message that reads "close" is echoed.
      const bool text = ws.got_text();
      error_code wec;
      if (text && data.starts_with("ping:")) {
        // Control frame payloads hold at most 125 bytes, so the text after "ping:" or "pong:" must
        // fit in that.
        std::tie(wec) = co_await ws.async_ping(websocket::ping_data(data.substr(5)), kTuple);
      } else if (text && data.starts_with("pong:")) {
        std::tie(wec) = co_await ws.async_pong(websocket::ping_data(data.substr(5)), kTuple);
      } else if (text && data == "close") {
        // async_close() also takes in the client's answering Close, so a Close begun by the server
        // does not set got_close.
        std::tie(wec) = co_await ws.async_close(websocket::close_reason{}, kTuple);
        co_return;
      } else if (text && data.starts_with("close:")) {
        auto rest = data.substr(6);
        auto colon = rest.find(':');
        // "close:4000:bye" gives code 4000 and reason "bye"; "close:1000" has no second colon and
        // sends an empty reason. The code must be a number, or stoi throws.
        websocket::close_reason cr(static_cast<std::uint16_t>(std::stoi(rest.substr(0, colon))));
        if (colon != std::string::npos) cr.reason = rest.substr(colon + 1);
        std::tie(wec) = co_await ws.async_close(cr, kTuple);
        co_return;
      } else if (text && data.starts_with("big:")) {
        std::string big(std::stoull(data.substr(4)), '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
        // The setting stays on the stream, so the echo branch sets the kind again for each
        // message.
        ws.binary(true);
        std::tie(wec, std::ignore) = co_await ws.async_write(asio::buffer(big), kTuple);
      } else if (text && data == "drop") {
        error_code ignored;
        // Goes straight to the TCP socket, past the WebSocket and TLS layers, so neither gets to
        // say goodbye.
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
        co_return;
      } else {
        ws.text(text);
        std::tie(wec, std::ignore) = co_await ws.async_write(asio::buffer(data), kTuple);
      }
      if (wec) co_return;
    }
  }
};

WsTestServer::WsTestServer() : WsTestServer(Options{}) {}

WsTestServer::WsTestServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    impl_->tls_ctx.use_certificate_chain_file(impl_->options.tls->server_cert.string());
    impl_->tls_ctx.use_private_key_file(impl_->options.tls->server_key.string(), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  // Listening before the constructor returns means port() is known and a client can connect at
  // once, even if the thread has not yet run.
  impl_->acceptor.listen();
  // Queued before run() starts, because run() returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
  ::tarvo::testing::name_fixture_thread(impl_->thread, "fx-ws");
}

WsTestServer::~WsTestServer() {
  // Open sessions are not finished or closed politely. The join must come before impl_ is
  // destroyed, since the thread uses it.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t WsTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsTestServer::url(std::string_view path, std::string_view host) const {
  return fmt::format("{}://{}:{}{}", impl_->options.tls ? "wss" : "ws", host, port(), path);
}

WsTestServer::Seen WsTestServer::seen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

bool WsTestServer::wait_for_close() const {
  std::unique_lock lock(impl_->mutex);
  // got_close is never reset, so a Close that came earlier, on any connection, returns true at
  // once. Otherwise gives up with false after 30 seconds.
  return impl_->changed.wait_for(lock, std::chrono::seconds(30), [this] { return impl_->seen.got_close; });
}

}  // namespace tarvo::test
