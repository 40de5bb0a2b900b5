#pragma once
// The WeCom AI-bot QR registration: a scan code and its authorisation page from the registration
// service's "/ai/qc/generate", and the poll of "/ai/qc/query_result" that hands over the new bot's id and
// secret once the user confirmed. The service's address is TARVO_WECOM_REGISTRATION_BASE_URL.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/json_record_decl.h"
#include "common/result.h"

namespace tarvo::connector::im::wecom {

inline constexpr const char* kDefaultWecomRegistrationBaseUrl = "https://open.work.weixin.qq.com";
// TARVO_WECOM_REGISTRATION_BASE_URL when set, else the service's address; no trailing "/".
std::string wecom_registration_base_url();

struct WecomQrGenerateInner {
  std::string scode;
  std::string auth_url;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("WecomQrGenerateInner", field("scode", &WecomQrGenerateInner::scode),
                         field("auth_url", &WecomQrGenerateInner::auth_url));
  }
};
struct WecomQrGenerateOuter {
  std::optional<WecomQrGenerateInner> data;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("WecomQrGenerateOuter", field("data", &WecomQrGenerateOuter::data));
  }
};

struct WecomBotInfo {
  std::string botid;
  std::string secret;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("WecomBotInfo", field("botid", &WecomBotInfo::botid).or_default(),
                         field("secret", &WecomBotInfo::secret).or_default());
  }
};
struct WecomQrResultInner {
  std::string status;
  std::optional<WecomBotInfo> bot_info;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("WecomQrResultInner", field("status", &WecomQrResultInner::status).or_default(),
                         field("bot_info", &WecomQrResultInner::bot_info));
  }
};
struct WecomQrResultOuter {
  std::optional<WecomQrResultInner> data;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("WecomQrResultOuter", field("data", &WecomQrResultOuter::data));
  }
};

// {"authUrl","expiresInSeconds":300,"fallbackUrl","intervalSeconds":3,"scode","source":"WECOM_QR_SCAN"};
// the failure texts are the page's.
async::Task<Result<nlohmann::json>> begin_wecom_scan_registration(std::string base_url);

// {"state":"success"|"waiting","botId","secret"}; a service answer outside 2xx is "waiting".
async::Task<Result<nlohmann::ordered_json>> poll_wecom_scan_registration(std::string base_url,
                                                                         std::string scode);

// Every byte but A-Z a-z 0-9 "-" "." "_" "~" as "%XX" (upper-case hex).
std::string percent_encode_strict(std::string_view text);

}  // namespace tarvo::connector::im::wecom
