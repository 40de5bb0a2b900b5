#pragma once
// Where the Feishu long connection connects: the endpoint answer's records (the WebSocket address and the
// client settings, which the platform repeats in its pong frames) and the endpoint request itself.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/task_fwd.h"
#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::connector::im::feishu {

struct WsClientConfig {
  std::uint64_t PingInterval = 0;  // seconds between the client's pings
  std::int64_t ReconnectCount = 0;
  std::uint64_t ReconnectInterval = 0;
  std::uint64_t ReconnectNonce = 0;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("WsClientConfig", field("PingInterval", &WsClientConfig::PingInterval).or_default(),
                         field("ReconnectCount", &WsClientConfig::ReconnectCount).or_default(),
                         field("ReconnectInterval", &WsClientConfig::ReconnectInterval).or_default(),
                         field("ReconnectNonce", &WsClientConfig::ReconnectNonce).or_default())
        .accept_array();
  }
  bool operator==(const WsClientConfig&) const = default;
};

struct WsData {
  std::string URL;
  std::optional<WsClientConfig> ClientConfig;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("WsData", field("URL", &WsData::URL), field("ClientConfig", &WsData::ClientConfig))
        .accept_array();
  }
  bool operator==(const WsData&) const = default;
};

// Null reads as none.
Result<std::optional<WsData>> read_ws_data(std::string_view text);
Result<std::optional<WsClientConfig>> read_ws_client_config(std::string_view text);

// What a successful endpoint request gives the session.
struct FeishuWsEndpoint {
  std::string url;
  WsClientConfig config;  // PingInterval 120 when the answer had no ClientConfig
};

inline constexpr const char* kFeishuWsUserAgent = "tarvo-desktop/0.1 (feishu-ws-client)";

// POST <base>/callback/ws/endpoint with the app's credentials. The error's outermost message is what the
// connect loop inspects for rejected credentials.
async::Task<Result<FeishuWsEndpoint>> request_feishu_ws_endpoint(std::string api_base, std::string app_id,
                                                                 std::string app_secret);

}  // namespace tarvo::connector::im::feishu
