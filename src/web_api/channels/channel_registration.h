#pragma once
// What the registration routes answer and the platform branches the channel core runs itself: the
// registration start's record, the poll's status record, Feishu's device-code registration, WeChat's QR
// start and WhatsApp's pairing poll. The other platforms' branches are their own (ChannelLifecycle).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "connector/im/feishu/registration.h"
#include "runtime/events/pending_item.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

struct RegistrationStart {
  std::string device_code;
  std::string user_code;
  std::string verification_uri_complete;
  std::string verification_uri;
  std::uint64_t interval_seconds = 0;
  std::uint64_t expires_in_seconds = 0;
  std::string source;
};
// The seven members, sorted by key.
nlohmann::json serialize_registration_start(const RegistrationStart& start);

struct RegistrationPollStatus {
  connector::im::feishu::RegistrationState state = connector::im::feishu::RegistrationState::Waiting;
  std::optional<std::string> client_id;
  std::optional<std::string> robot_code;
  std::optional<nlohmann::json> config;          // the view's "config" member
  std::optional<nlohmann::json> platform_state;  // the channel view
  std::optional<std::string> fail_reason;
};
// "state", "clientId", "robotCode", "config", "platformState", "failReason" (null when absent).
nlohmann::json serialize_registration_status(const RegistrationPollStatus& status);
// The platform's channel view after a registration's start, as JSON. Blocking.
ApiResult<nlohmann::json> platform_view(const WebApiState& state, runtime::events::ImPlatform platform);
// A success carrying the started channel's view (and its "config" member).
RegistrationPollStatus success_with_view(std::optional<std::string> client_id, nlohmann::json view,
                                         std::optional<std::string> fail_reason);

// Feishu: the begin form to the app-registration service, the decorated link.
async::Task<ApiResult<nlohmann::json>> begin_feishu_channel_registration(std::shared_ptr<WebApiState> state);
// Feishu: one poll; a success saves the app and starts the channel under the lifecycle lock.
async::Task<ApiResult<nlohmann::json>> poll_feishu_channel_registration(std::shared_ptr<WebApiState> state,
                                                                        std::string device_code);
// WeChat: a fresh login QR code, its scan session entered only once it was fetched.
async::Task<ApiResult<nlohmann::json>> begin_wechat_channel_registration(std::shared_ptr<WebApiState> state);
// WeChat until its channel is built: "no active wechat scan session for device_code=" + code, else the
// channel is not configured.
async::Task<ApiResult<nlohmann::json>> poll_wechat_scan_session(std::shared_ptr<WebApiState> state,
                                                                std::string device_code);
// WhatsApp: the running runtime's pairing: waiting with the QR JSON, expired, or success with the view.
async::Task<ApiResult<nlohmann::json>> poll_whatsapp_pairing(std::shared_ptr<WebApiState> state,
                                                             std::string device_code);
// The WhatsApp registration start's record: "whatsapp", 2 s, 60 s, "whatsapp_web".
RegistrationStart whatsapp_registration_start();

}  // namespace tarvo::web_api
