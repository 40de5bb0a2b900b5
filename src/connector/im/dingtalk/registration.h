#pragma once
// Binding a DingTalk bot by device code: the registration API gives a nonce, then a device code, a user
// code and the verification addresses; the user confirms in DingTalk; polls then tell the registration's
// state and, on success, the new app's credentials. Each call is one request; polling again is the caller's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "net/http_client.h"

namespace tarvo::connector::im::dingtalk {

inline constexpr const char* kRegistrationSource = "RERI_ROVE";
inline constexpr const char* kDefaultRegistrationBaseUrl = "https://oapi.dingtalk.com";
inline constexpr const char* kDeveloperSiteBaseUrl = "https://open-dev.dingtalk.com";

struct DingtalkRegistrationStart {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  std::string source = kRegistrationSource;
  std::uint64_t interval_seconds = 0;
  std::uint64_t expires_in_seconds = 0;
  bool operator==(const DingtalkRegistrationStart&) const = default;
};

enum class RegistrationPollState : std::uint8_t {
  Waiting = 0,
  Success = 1,
  Fail = 2,
  Expired = 3,
  Unknown = 4
};

struct DingtalkRegistrationPoll {
  RegistrationPollState state = RegistrationPollState::Unknown;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> robot_code;
  std::optional<std::string> agent_id;
  std::optional<std::string> corp_id;
  std::optional<std::string> mode;
  std::optional<std::string> unified_app_id;
  std::optional<std::string> user_id;
  std::optional<std::string> fail_reason;
  bool operator==(const DingtalkRegistrationPoll&) const = default;
};

// The base set for the process (tests point it at a loopback peer), else DINGTALK_REGISTRATION_BASE_URL
// (trimmed, trailing "/" removed) when not empty, else the public API.
std::string dingtalk_registration_base_url();
void set_dingtalk_registration_base_url(std::string base);
// The developer site's registration page (the verification address when DingTalk sends none).
std::string dingtalk_registration_page();
// A client with a 15-second bound on each request.
Result<net::HttpClient> dingtalk_registration_http_client();

async::Task<Result<DingtalkRegistrationStart>> begin_dingtalk_registration();
// One poll of the registration named by `device_code` (trimmed; blank: "device_code is required").
async::Task<Result<DingtalkRegistrationPoll>> dingtalk_register_app(std::string device_code);

// 8 hex digits naming a registration in log lines without its device code.
std::string registration_log_id(std::string_view device_code);
// The text when it is present and not blank.
std::optional<std::string> non_blank_text(const std::optional<std::string>& text);

}  // namespace tarvo::connector::im::dingtalk
