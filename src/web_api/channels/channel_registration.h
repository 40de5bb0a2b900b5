#pragma once
// What the registration routes answer, whichever platform registers: the registration start's record and
// the poll's status record. Each platform's own registration is in its folder, reached through its
// lifecycle (ChannelLifecycle).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "connector/im/shared/registration_state.h"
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
  connector::im::shared::RegistrationState state = connector::im::shared::RegistrationState::Waiting;
  std::optional<std::string> client_id;
  std::optional<std::string> robot_code;
  std::optional<nlohmann::json> config;          // the view's "config" member
  std::optional<nlohmann::json> platform_state;  // the channel view
  std::optional<std::string> fail_reason;
};
// "state", "clientId", "robotCode", "config", "platformState", "failReason" (null when absent).
nlohmann::json serialize_registration_status(const RegistrationPollStatus& status);
// A registration refused with `message` (422).
ApiResult<nlohmann::json> refuse_registration(std::string message);
// The platform's channel view after a registration's start, as JSON. Blocking.
ApiResult<nlohmann::json> platform_view(const WebApiState& state, runtime::events::ImPlatform platform);
// A success carrying the started channel's view (and its "config" member).
RegistrationPollStatus success_with_view(std::optional<std::string> client_id, nlohmann::json view,
                                         std::optional<std::string> fail_reason);

}  // namespace tarvo::web_api
