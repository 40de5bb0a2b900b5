#include "connector/im/whatsapp/proxy_transport.h"

#include <fmt/format.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/async/async_mutex.h"
#include "common/async/channel.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/unicode.h"
#include "connector/im/shared/im_proxy.h"
#include "logging/logging.h"
#include "net/socket_flags.h"
#include "net/ws_client.h"
#include "platform/environment.h"
#include "platform/url.h"

namespace tarvo::connector::im::whatsapp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr const char* kTarget = "app_lib::connector::im::whatsapp::proxy";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

async::Clock& clock_of(const ProxyWsTransportOptions& options) {
  return options.clock ? *options.clock : async::system_clock();
}

// Resolves and tries the addresses one after the other; the error of the last one tried.
async::Task<Status> connect_any(tcp::socket& socket, std::string host, std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) co_return fail(Error(rec.message()));
  if (results.empty()) co_return fail(Error("could not resolve to any address"));
  error_code last;
  for (const auto& entry : results) {
    error_code ignored;
    socket.close(ignored);
    error_code opened;
    net::open_close_on_exec(socket, entry.endpoint().protocol(), opened);
    if (opened) {
      last = opened;
      continue;
    }
    auto [cec] = co_await socket.async_connect(entry.endpoint(), kTuple);
    if (!cec) co_return Status{};
    last = cec;
  }
  co_return fail(Error(last.message()));
}

// One phase under the limit; on time-out the socket is closed so nothing of the phase lingers.
async::Task<Status> within_limit(tcp::socket& socket, async::Task<Status> phase, async::Clock& clock,
                                 std::string failed_prefix, std::string timed_out) {
  const auto started = clock.now();
  auto result = co_await async::with_timeout(std::move(phase), kConnectPhaseLimit, clock);
  if (result) co_return Status{};
  error_code ignored;
  socket.close(ignored);
  // A phase aborted by the limit may end with its own "cancelled" error rather than the time-out's.
  if (async::is_timeout(result.error()) || clock.now() - started >= kConnectPhaseLimit) {
    co_return fail(Error(std::move(timed_out)));
  }
  if (failed_prefix.empty()) co_return fail(result.error());
  co_return fail(Error(failed_prefix + result.error().full_text()));
}

async::Task<Status> connect_exchange(tcp::socket& socket, std::string host, std::uint16_t port) {
  const std::string request = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n\r\n", host, port);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  (void)written;
  if (wec) co_return fail(Error(wec.message()));
  char buffer[kProxyAnswerBuffer];
  auto [rec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
  if (rec && rec != asio::error::eof) co_return fail(Error(rec.message()));
  auto line = connect_answer_first_line(std::string_view(buffer, rec ? 0 : n));
  if (line.find(" 200 ") == std::string::npos) co_return fail(Error("HTTP CONNECT tunnel rejected: " + line));
  co_return Status{};
}

async::Task<Status> open_http_connect_tunnel(tcp::socket& socket, ProxyEndpoint endpoint, std::string host,
                                             std::uint16_t port, async::Clock& clock) {
  const auto proxy = endpoint.address();
  if (auto reached = co_await within_limit(
          socket, connect_any(socket, endpoint.host, endpoint.port), clock,
          "connect to proxy " + proxy + " failed: ", "connect to proxy " + proxy + " timed out");
      !reached) {
    co_return reached;
  }
  co_return co_await within_limit(socket, connect_exchange(socket, host, port), clock, "",
                                  "HTTP CONNECT through proxy " + proxy + " timed out");
}

async::Task<Status> dial_ws_target(tcp::socket& socket, std::string host, std::uint16_t port,
                                   ProxyWsTransportOptions options) {
  auto& clock = clock_of(options);
  auto proxy_url =
      shared::system_proxy_from_values(shared::system_proxy_values(host, options.proxy.current_system_settings()));
  const auto target = fmt::format("{}:{}", host, port);
  if (!proxy_url) {
    TLOG_INFO(kTarget, "[whatsapp/proxy] direct dial {}", target);
    co_return co_await within_limit(
        socket, connect_any(socket, host, port), clock,
        "connect to " + target + " failed: ", "connect to " + target + " timed out");
  }
  auto endpoint = parse_proxy_endpoint(*proxy_url);
  if (!endpoint) co_return fail(endpoint.error());
  TLOG_INFO(kTarget, "[whatsapp/proxy] dial {} via Http {}", target, endpoint->address());
  co_return co_await open_http_connect_tunnel(socket, std::move(*endpoint), host, port, clock);
}

class ProxyWsTransport final : public WaTransport {
 public:
  explicit ProxyWsTransport(net::WsClient ws) : ws_(std::move(ws)) {}
  // Dropped without a disconnect: the connection ends without a Close frame, and with it the reader.
  ~ProxyWsTransport() override {
    if (ws_) ws_->abort();
  }

  async::Task<Result<void>> send(std::string frame, WaLastByteGate before_last_byte) override {
    auto guard = co_await mutex_.lock();
    if (!ws_) co_return fail(Error("WebSocket already closed"));
    auto sent = co_await ws_->send_binary(std::move(frame), std::move(before_last_byte));
    if (!sent) co_return fail(Error("WebSocket send failed: " + sent.error().full_text()));
    co_return Result<void>{};
  }

  async::Task<void> disconnect() override {
    auto guard = co_await mutex_.lock();
    if (!ws_) co_return;
    auto ws = std::move(*ws_);
    ws_.reset();
    (void)co_await ws.close();  // an empty Close frame; the peer's answer ends the reader
  }

 private:
  async::AsyncMutex mutex_;
  std::optional<net::WsClient> ws_;
};

async::Task<void> run_ws_reader(net::WsClient ws, async::Sender<WaTransportEvent> events) {
  for (;;) {
    auto message = co_await ws.read();
    if (!message) {
      if (message.error().kind != net::WsErrorKind::ended &&
          message.error().kind != net::WsErrorKind::closed &&
          message.error().kind != net::WsErrorKind::cancelled) {
        TLOG_WARN(kTarget, "[whatsapp/proxy] ws read error: {}", message.error().full_text());
      }
      break;
    }
    if (message->kind == net::WsMessageKind::close) break;
    if (message->kind != net::WsMessageKind::binary) continue;
    WaTransportEvent data = transport_event::Data{std::move(message->data)};
    if (!co_await events.send(std::move(data))) co_return;  // nobody listens
  }
  WaTransportEvent ended = transport_event::Disconnected{};
  (void)co_await events.send(std::move(ended));
}

std::string connect_error_text(const net::WsError& error, const std::string& host) {
  const auto text = error.full_text();
  switch (error.kind) {
    case net::WsErrorKind::connect:
      return text;  // the dial's own texts
    case net::WsErrorKind::tls:
      if (text.rfind("invalid server name", 0) == 0) return text;
      return "TLS handshake to " + host + " failed: " + text;
    case net::WsErrorKind::timeout:
      if (text.rfind("TLS", 0) == 0) return "TLS handshake to " + host + " failed: " + text;
      return "WebSocket handshake failed: " + text;
    default:
      return "WebSocket handshake failed: " + text;
  }
}

}  // namespace

async::Task<Result<void>> WaTransport::send(std::string frame) { return send(std::move(frame), {}); }

std::string ProxyEndpoint::address() const {
  return fmt::format("{}:{}", platform::host_for_authority(host), port);
}

Result<ProxyEndpoint> parse_proxy_endpoint(const std::string& url) {
  auto parts = platform::parse_url(url);
  if (!parts) return fail(Error("invalid proxy url '" + url + "': " + parts.error()));
  if (parts->host.empty()) return fail(Error("proxy url missing host: " + url));
  return ProxyEndpoint{parts->host, parts->port.value_or(parts->effective_port)};
}

std::string connect_answer_first_line(std::string_view bytes) {
  auto text = unicode::to_valid_utf8_lossy(bytes);
  auto feed = text.find('\n');
  if (feed == std::string::npos) return text;
  text.resize(feed);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

std::string whatsapp_web_socket_url() {
  const char* configured = std::getenv("TARVO_WHATSAPP_BASE_URL");
  if (configured && *configured) return configured;
  return "wss://web.whatsapp.com/ws/chat";
}

Result<std::optional<std::string>> whatsapp_service_trust_anchors() {
  auto file = platform::env_var("TARVO_WHATSAPP_CA_FILE");
  if (!file || file->empty()) return std::optional<std::string>{};
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  if (!in || pem.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return fail(Error("TARVO_WHATSAPP_CA_FILE names no readable PEM certificate: " + *file));
  return std::optional<std::string>{builtin_root_certificates() + "\n" + pem.str()};
}

ProxyWsTransportFactory::ProxyWsTransportFactory(std::string url, ProxyWsTransportOptions options)
    : url(std::move(url)), options_(std::move(options)) {}

async::Task<Result<WaConnection>> ProxyWsTransportFactory::connect() {
  co_return co_await open_proxy_ws_transport(url, options_);
}

async::Task<Result<WaConnection>> open_proxy_ws_transport(std::string url, ProxyWsTransportOptions options) {
  auto parts = platform::parse_url(url);
  if (!parts) co_return fail(Error("invalid WS url '" + url + "': " + parts.error()));
  if (parts->host.empty()) co_return fail(Error("WS url missing host: " + url));
  const std::string host = parts->host;
  const std::uint16_t port = parts->port.value_or(443);
  // Always TLS, whatever the scheme says.
  const std::string wss =
      fmt::format("wss://{}:{}{}", platform::host_for_authority(host), port, parts->target);

  net::WsConnectOptions ws_options;
  ws_options.proxy = net::ProxyConfig::none();
  ws_options.connect_timeout = std::chrono::milliseconds(0);
  ws_options.phase_timeout = kConnectPhaseLimit;
  ws_options.bare_upgrade_request = true;
  ws_options.max_message_size = 64 * 1024 * 1024;
  ws_options.fragment_size = 4 * 1024 * 1024;
  ws_options.trust_anchors_pem =
      options.trust_anchors_pem ? *options.trust_anchors_pem : builtin_root_certificates();
  ws_options.dial = [options](tcp::socket& socket, std::string dial_host, std::uint16_t dial_port) {
    return dial_ws_target(socket, std::move(dial_host), dial_port, options);
  };
  auto ws = co_await net::WsClient::connect(wss, std::move(ws_options));
  if (!ws) co_return fail(Error(connect_error_text(ws.error(), host)));

  auto [sender, receiver] = async::make_channel<WaTransportEvent>(kTransportEventCapacity);
  auto transport = std::make_shared<ProxyWsTransport>(*ws);
  WaTransportEvent connected = transport_event::Connected{};
  (void)co_await sender.send(std::move(connected));
  async::spawn(co_await asio::this_coro::executor, run_ws_reader(*ws, sender));
  TLOG_INFO(kTarget, "[whatsapp/proxy] WebSocket connected to {}:{}", host, port);
  co_return WaConnection{std::move(transport), std::move(receiver)};
}

}  // namespace tarvo::connector::im::whatsapp
