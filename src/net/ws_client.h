#pragma once
// WsClient: one client WebSocket connection (ws:// or wss://), direct or through an HTTP CONNECT / SOCKS5
// tunnel. A WsClient is a cheap shared handle: copies refer to the same connection, so a reader task and a
// writer task can each hold one. Reads hand out whole messages in order; writes from any number of tasks are
// queued and go out one message at a time. There is no reconnect: a connection that ends stays ended.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "net/proxy.h"

namespace tarvo::net {

enum class WsMessageKind { text, binary, ping, pong, close };

struct WsMessage {
  WsMessageKind kind = WsMessageKind::text;
  std::string data;                         // payload; for close, the peer's reason
  std::optional<std::uint16_t> close_code;  // close only: absent when the peer's Close frame had no code
};

enum class WsErrorKind {
  invalid_url,  // not a ws:// or wss:// URL
  connect,      // resolving or connecting to the server
  proxy,        // reaching the proxy or its tunnel handshake
  tls,          // TLS handshake, certificate verification included
  handshake,    // the HTTP upgrade was refused or malformed: see http_status
  timeout,      // the connect deadline passed
  cancelled,    // the CancelToken fired or abort() was called
  closed,       // the connection has ended (after a Close, or an earlier error)
  too_big,      // an incoming message exceeded max_message_size
  ended,        // the peer dropped the connection without a Close frame
  read,         // transport or protocol failure while reading
  write,        // transport failure while writing
  invalid,      // bad argument (a control payload over 125 bytes, a close code not allowed on the wire)
};

struct WsError {
  WsErrorKind kind = WsErrorKind::read;
  Error error;  // message and causes
  // Handshake refusals: the server's status line and body (body capped at 64 KiB).
  int http_status = 0;
  std::string http_reason;
  std::string http_body;

  const std::string& message() const { return error.message(); }
  std::string full_text() const { return error.full_text(); }
};

template <class T>
using WsResult = tl::expected<T, WsError>;

// Holds a message's last byte back until the gate has run: every other byte is with the connection first (in
// frames that do not end the message), then the gate is awaited, then the frame with the last byte goes. A
// peer acts on no message it has not wholly received, so what must be on record before it acts is written
// here, as late as it can be and still before. A gate that throws lets the byte go all the same.
using WsLastByteGate = std::function<async::Task<void>()>;

struct WsConnectOptions {
  std::vector<std::pair<std::string, std::string>> headers;  // extra request headers of the upgrade
  std::vector<std::string> subprotocols;                     // offered in Sec-WebSocket-Protocol, in order
  ProxyConfig proxy = ProxyConfig::system();
  // Whole connect: name resolution, proxy, TLS and upgrade. Zero means no limit.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::size_t max_message_size = 64 * 1024 * 1024;  // incoming; larger messages end the connection (1009)
  std::size_t fragment_size = 4 * 1024 * 1024;      // outgoing messages longer than this go out in frames
  // Pings are always answered with a Pong carrying the same payload. With this on, read() also hands out
  // the Pings and Pongs that arrive, in order with the data messages (when the reader is far behind, control
  // notifications beyond the queue's room are dropped; data messages never are).
  bool report_control_frames = false;
  // Cancels the connect; afterwards it ends the connection like abort().
  std::optional<CancelToken> cancel;

  // For a connector with its own proxy rules and error texts: opens the TCP stream to (host, port) on the
  // given socket in place of the built-in direct dial and tunnel (`proxy` is then not consulted).
  std::function<async::Task<Status>(boost::asio::ip::tcp::socket&, std::string host, std::uint16_t port)>
      dial;
  // The only trust anchors of a TLS connection (PEM), in place of the system store and SSL_CERT_*.
  std::optional<std::string> trust_anchors_pem;
  // Non-zero: the TLS handshake and the upgrade are each bounded by this, timed from their own start
  // (`connect_timeout` then bounds only what comes before them). A late phase fails as timeout with
  // "TLS handshake timed out" or "WebSocket handshake timed out".
  std::chrono::milliseconds phase_timeout{0};
  // The upgrade request carries exactly Host, Upgrade, Connection, the key and the version: no User-Agent.
  bool bare_upgrade_request = false;
};

struct WsHandshakeInfo {
  int status = 0;           // 101
  std::string reason;       // "Switching Protocols"
  std::string subprotocol;  // the one the server chose, or empty
};

class WsClient {
 public:
  struct Shared;

  // Opens a connection. The calling coroutine's executor runs the connection.
  static async::Task<WsResult<WsClient>> connect(std::string url, WsConnectOptions options = {});

  // The next message. A Close from the peer arrives as a message of kind close (answered already);
  // after it, and after any error, reads fail with kind closed. Cancelling the awaiting operation (for
  // example the losing side of `||`) loses no message.
  async::Task<WsResult<WsMessage>> read();

  async::Task<WsResult<void>> send_text(std::string text);
  // With `before_last_byte`, the message's last byte is held back until it has run.
  async::Task<WsResult<void>> send_binary(std::string bytes, WsLastByteGate before_last_byte = {});
  async::Task<WsResult<void>> ping(std::string payload = {});
  async::Task<WsResult<void>> pong(std::string payload = {});

  // Sends a Close frame (with `code` and `reason` when a code is given, else an empty one) and waits up to
  // `wait` for the peer's Close, then ends the connection. A second close does nothing.
  async::Task<WsResult<void>> close(std::optional<std::uint16_t> code = std::nullopt,
                                               std::string reason = {},
                                               std::chrono::milliseconds wait = std::chrono::seconds(5));

  // Ends the connection at once without a close handshake; pending reads and writes fail with cancelled.
  // Thread-safe; also done when the last handle goes away.
  void abort();

  bool is_open() const;
  const WsHandshakeInfo& handshake() const;

 private:
  explicit WsClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarvo::net
