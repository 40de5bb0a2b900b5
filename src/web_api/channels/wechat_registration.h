#pragma once
// The WeChat bot's QR login: the registration start fetches a code and opens a scan session under it; each
// poll asks the iLink service for the code's state, follows its redirect to another host, replaces an
// expired code up to three times, and on confirmation stores the bot, starts the channel and answers the
// channel's view.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "connector/im/shared/im_connector.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

inline constexpr std::uint32_t kWechatQrRefreshLimit = 3;

// {"deviceCode": the code, "userCode": "", "verificationUri(Complete)": its image address, 2 s, 600 s,
// "wechat-ilink"}; failures "wechat fetch_qrcode: ..." or "wechat begin client build: ...".
async::Task<ApiResult<connector::im::RegistrationStart>> begin_wechat_registration(
    std::shared_ptr<WebApiState> state);

// The registration status object {clientId, config, failReason, platformState, robotCode, state}.
async::Task<ApiResult<nlohmann::json>> poll_qr_status(std::shared_ptr<WebApiState> state,
                                                      std::string device_code);

}  // namespace tarvo::web_api
