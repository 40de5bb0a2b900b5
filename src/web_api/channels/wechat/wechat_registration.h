#pragma once
// The WeChat bot's QR login (the hub's registration start fetched the code and opened its scan session):
// each poll asks the iLink service for the code's state, follows its redirect to another host, replaces an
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

// The registration status object {clientId, config, failReason, platformState, robotCode, state}.
async::Task<ApiResult<nlohmann::json>> poll_qr_status(std::shared_ptr<WebApiState> state,
                                                      std::string device_code);

}  // namespace tarvo::web_api
