#include "net/ws_client.h"

#include <cctype>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "net/tls_trust.h"
#include "net/ws_connection.h"
#include "platform/url.h"

namespace tarvo::net {

namespace {

// Errors never repeat the URL: connectors carry tokens and tickets in it.
tl::expected<ParsedUrl, std::string> parse_ws_url(std::string_view url) {
  // The system's one URL parser: the proxy rules see the same host and port as the connection.
  auto parts = platform::parse_url(url);
  if (!parts) return tl::unexpected(std::move(parts.error()));
  ParsedUrl out;
  out.url = std::string(url);
  if (parts->scheme == "wss") {
    out.tls = true;
  } else if (parts->scheme != "ws") {
    return tl::unexpected<std::string>("scheme is not ws or wss");
  }
  out.scheme = parts->scheme;
  if (parts->has_credentials) return tl::unexpected<std::string>("credentials in URL");
  out.host = std::move(parts->host);
  out.port = parts->effective_port;
  out.target = std::move(parts->target);
  const std::string host_part = platform::host_for_authority(out.host);
  out.host_header = out.port == (out.tls ? 443 : 80) ? host_part : fmt::format("{}:{}", host_part, out.port);
  return out;
}

// A context trusting exactly the given PEM roots.
Result<std::shared_ptr<ssl::context>> anchored_tls_context(const std::string& pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  ctx->add_certificate_authority(asio::buffer(pem), ec);
  if (ec) return tl::unexpected(Error("trust anchors unreadable", Error::os(ec.message(), ec.value())));
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

}  // namespace

struct WsClient::Shared {
  std::shared_ptr<WsConnection> conn;
  ~Shared() { conn->abort(); }
};

asio::awaitable<WsResult<WsClient>> WsClient::connect(std::string url, WsConnectOptions options) {
  auto parsed = parse_ws_url(url);
  if (!parsed)
    co_return ws_fail(WsErrorKind::invalid_url, fmt::format("invalid WebSocket URL: {}", parsed.error()));
  auto ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(ex);
  std::shared_ptr<WsConnection> conn;
  if (parsed->tls) {
    // The first context of a trust configuration reads and parses every system certificate: blocking work.
    auto load = [pem = options.trust_anchors_pem]() -> Result<std::shared_ptr<ssl::context>> {
      if (pem) return anchored_tls_context(*pem);
      return system_trust_tls_context();
    };
    auto context = co_await async::run_blocking(std::move(load));
    if (!context) co_return ws_fail(WsErrorKind::tls, "TLS setup failed: " + context.error().full_text());
    conn = make_tls_ws_connection(strand, std::move(options), std::move(*context));
  } else {
    conn = make_plain_ws_connection(strand, std::move(options));
  }
  auto result = co_await asio::co_spawn(strand, conn->run_connect(std::move(*parsed)), asio::use_awaitable);
  if (!result) co_return tl::unexpected<WsError>(std::move(result.error()));
  conn->watch_cancel();
  asio::co_spawn(strand, conn->read_loop(), [conn](std::exception_ptr e) { conn->read_loop_ended(e); });
  auto shared = std::make_shared<Shared>();
  shared->conn = std::move(conn);
  co_return WsClient(std::move(shared));
}

asio::awaitable<WsResult<WsMessage>> WsClient::read() {
  auto conn = shared_->conn;
  co_return co_await conn->read();
}

asio::awaitable<WsResult<void>> WsClient::send_text(std::string text) {
  auto conn = shared_->conn;
  co_return co_await asio::co_spawn(conn->strand(), conn->write_message(true, std::move(text), {}),
                                    asio::use_awaitable);
}

asio::awaitable<WsResult<void>> WsClient::send_binary(std::string bytes, WsLastByteGate before_last_byte) {
  auto conn = shared_->conn;
  co_return co_await asio::co_spawn(
      conn->strand(), conn->write_message(false, std::move(bytes), std::move(before_last_byte)),
      asio::use_awaitable);
}

asio::awaitable<WsResult<void>> WsClient::ping(std::string payload) {
  auto conn = shared_->conn;
  co_return co_await asio::co_spawn(conn->strand(), conn->write_control(true, std::move(payload)),
                                    asio::use_awaitable);
}

asio::awaitable<WsResult<void>> WsClient::pong(std::string payload) {
  auto conn = shared_->conn;
  co_return co_await asio::co_spawn(conn->strand(), conn->write_control(false, std::move(payload)),
                                    asio::use_awaitable);
}

asio::awaitable<WsResult<void>> WsClient::close(std::optional<std::uint16_t> code, std::string reason,
                                                std::chrono::milliseconds wait) {
  auto conn = shared_->conn;
  co_return co_await asio::co_spawn(conn->strand(), conn->write_close(code, std::move(reason), wait),
                                    asio::use_awaitable);
}

void WsClient::abort() { shared_->conn->abort(); }

bool WsClient::is_open() const { return shared_->conn->is_open(); }

const WsHandshakeInfo& WsClient::handshake() const { return shared_->conn->handshake(); }

}  // namespace tarvo::net
