#pragma once
// The chat WebSocket of the WhatsApp client: TLS over a direct TCP connection or an HTTP CONNECT tunnel to
// the system proxy (read anew at every connect), adapted to the client's transport interface. Each connect
// makes an independent connection with its own event channel: connected, then one data event per binary
// message, then disconnected. Every connect phase (TCP, CONNECT, TLS, upgrade) is bounded by 15 s, so a
// silent proxy cannot hang the channel.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/async/channel_fwd.h"
#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "connector/im/whatsapp/wa_client.h"
#include "net/proxy.h"

namespace tarvo::connector::im::whatsapp {

inline constexpr std::size_t kTransportEventCapacity = 10000;
inline constexpr std::chrono::seconds kConnectPhaseLimit{15};
inline constexpr std::size_t kProxyAnswerBuffer = 1024;

namespace transport_event {
struct Connected {};
struct Data {
  std::string bytes;
};
struct Disconnected {};
}  // namespace transport_event
using WaTransportEvent =
    std::variant<transport_event::Connected, transport_event::Data, transport_event::Disconnected>;

class WaTransport {
 public:
  virtual ~WaTransport() = default;
  // The frame, its last byte held back until `before_last_byte` has run (none: sent at once).
  virtual async::Task<Result<void>> send(std::string frame, WaLastByteGate before_last_byte) = 0;
  async::Task<Result<void>> send(std::string frame);
  virtual async::Task<void> disconnect() = 0;
};
using WaConnection = std::pair<std::shared_ptr<WaTransport>, async::Receiver<WaTransportEvent>>;

class WaTransportFactory {
 public:
  virtual ~WaTransportFactory() = default;
  virtual async::Task<Result<WaConnection>> connect() = 0;
};

// A host and port of the system proxy; its address is "{host}:{port}".
struct ProxyEndpoint {
  std::string host;
  std::uint16_t port = 0;
  std::string address() const;
};
Result<ProxyEndpoint> parse_proxy_endpoint(const std::string& url);

// The first line of a proxy's answer to CONNECT, decoded lossily; the tunnel stands when it holds " 200 ".
std::string connect_answer_first_line(std::string_view bytes);

struct ProxyWsTransportOptions {
  // Where the system proxy settings come from (a test hands in its own values with system_from).
  net::ProxyConfig proxy = net::ProxyConfig::system();
  // Trust anchors in PEM; empty: the root list built into the program.
  std::optional<std::string> trust_anchors_pem;
  async::Clock* clock = nullptr;  // the phase limits' clock; null: the system clock
};

class ProxyWsTransportFactory final : public WaTransportFactory {
 public:
  explicit ProxyWsTransportFactory(std::string url, ProxyWsTransportOptions options = {});
  async::Task<Result<WaConnection>> connect() override;

  const std::string url;

 private:
  ProxyWsTransportOptions options_;
};

async::Task<Result<WaConnection>> open_proxy_ws_transport(std::string url, ProxyWsTransportOptions options);

// The chat WebSocket of the service: TARVO_WHATSAPP_BASE_URL, else the public endpoint.
std::string whatsapp_web_socket_url();

// The trust anchors of a service at TARVO_WHATSAPP_BASE_URL with its own CA: the built-in roots and the
// PEM file TARVO_WHATSAPP_CA_FILE names; none when that is not set (the built-in roots alone). Reads the
// file: call it off the event loop.
Result<std::optional<std::string>> whatsapp_service_trust_anchors();

// The Mozilla root list compiled into the program.
const std::string& builtin_root_certificates();

}  // namespace tarvo::connector::im::whatsapp
