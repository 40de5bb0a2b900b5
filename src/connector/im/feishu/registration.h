#pragma once
// Registering a Feishu app by device code at the platform's app-registration service: the begin and poll
// forms and their answers, the verification link decorated before the user is sent to it, and the save of
// a finished registration. Also the DingTalk verification link, which the DingTalk registration shows.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_record_decl.h"
#include "common/result.h"
#include "connector/im/shared/registration_state.h"

namespace tarvo::storage {
class SecureStorage;
}

namespace tarvo::connector::im::feishu {

// The service's path; its origin is TARVO_FEISHU_REGISTRATION_BASE_URL when set, else the public one.
inline constexpr std::string_view kFeishuRegistrationPath = "/oauth/v1/app/registration";
std::string feishu_registration_base_url();
// The base URL without a trailing "/" followed by the path.
std::string feishu_registration_url();

// The begin form: action=begin, archetype=PersonalAgent, auth_method=client_secret,
// request_user_info=open_id.
std::vector<std::pair<std::string, std::string>> feishu_registration_begin_form();
// The poll form: action=poll, device_code.
std::vector<std::pair<std::string, std::string>> feishu_registration_poll_form(std::string device_code);

// The answer to the begin form.
struct FeishuRegistrationBegin {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::uint64_t interval = 0;
  std::uint64_t expires_in = 0;
  static auto json_record() {
    using tarvo::field;
    using B = FeishuRegistrationBegin;
    return tarvo::record("Resp", field("device_code", &B::device_code), field("user_code", &B::user_code),
                         field("verification_uri", &B::verification_uri),
                         field("verification_uri_complete", &B::verification_uri_complete),
                         field("interval", &B::interval), field("expires_in", &B::expires_in));
  }
};
// A member given twice, a missing required member or a wrong type fails.
Result<FeishuRegistrationBegin> parse_feishu_registration_begin(std::string_view body);
// "verification_uri_complete", else verification_uri + "?user_code=" + user_code as received.
std::string feishu_complete_verification_uri(const FeishuRegistrationBegin& begin);

// The answer to the poll form: four optional texts.
struct FeishuRegistrationPoll {
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  static auto json_record() {
    using tarvo::field;
    using P = FeishuRegistrationPoll;
    return tarvo::record("Ok2", field("client_id", &P::client_id), field("client_secret", &P::client_secret),
                         field("error", &P::error), field("error_description", &P::error_description));
  }
};
Result<FeishuRegistrationPoll> parse_feishu_registration_poll(std::string_view body);

// authorization_pending and slow_down: waiting; access_denied: fail; expired_token: expired; else unknown.
shared::RegistrationState classify_feishu_poll_error(std::string_view code);

// The verification link with from=sdk, source=node-sdk/tarvo, tp=sdk, addons and then clientID (a client id
// that is not blank) or createOnly=true appended, form-encoded, after the pairs it has. "parse feishu
// registration URL" when the link is not an absolute URL.
Result<std::string> begin_feishu_registration(std::string_view verification_uri,
                                              const std::optional<std::string>& client_id);
// The add-ons value: {"callbacks":{"items":["card.action.trigger"]}} as gzip (level 6, time 0, OS 255) in
// URL-safe Base64 without padding.
Result<std::string> feishu_registration_addons();

// The provisioning version every device-code registration writes into the record.
inline constexpr std::uint32_t kFeishuProvisioningVersion = 2;

// Writes a new Feishu channel configuration, enabled, with the app id and app secret (both trimmed, the
// secret encrypted with the master key) and provisioning version 2, keeping only the creation time of a
// record already stored. "app_id is required" / "app_secret is required" for a blank value. Blocking.
Status complete_feishu_registration(const std::filesystem::path& channels_dir,
                                    const storage::SecureStorage* master_key, std::string_view app_id,
                                    std::string_view app_secret);

// The DingTalk registration page with "?user_code=" and the code percent-encoded (unreserved bytes kept,
// others as upper-case %XX), then "&source=" and the trimmed source when it is not blank.
std::string registration_verification_url(std::string_view user_code, std::optional<std::string_view> source);

}  // namespace tarvo::connector::im::feishu
