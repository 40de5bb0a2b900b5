#pragma once
// WeChat's scan registration as the channel core starts it: a fresh login QR code, its scan session
// entered only once it was fetched (each poll is the login's own, wechat_registration.h).
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

// A fresh login QR code, its scan session entered only once it was fetched.
async::Task<ApiResult<nlohmann::json>> begin_wechat_channel_registration(std::shared_ptr<WebApiState> state);
// Until its channel is built: "no active wechat scan session for device_code=" + code, else the channel is
// not configured.
async::Task<ApiResult<nlohmann::json>> poll_wechat_scan_session(std::shared_ptr<WebApiState> state,
                                                                std::string device_code);

}  // namespace tarvo::web_api
