#pragma once
// Feishu's device-code registration, which the channel core runs itself: the begin form to the
// app-registration service with its decorated link, and each poll; a success saves the app and starts the
// channel under the lifecycle lock.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

// The begin form to the app-registration service, the decorated link.
async::Task<ApiResult<nlohmann::json>> begin_feishu_channel_registration(std::shared_ptr<WebApiState> state);
// One poll; a success saves the app and starts the channel under the lifecycle lock.
async::Task<ApiResult<nlohmann::json>> poll_feishu_channel_registration(std::shared_ptr<WebApiState> state,
                                                                        std::string device_code);

}  // namespace tarvo::web_api
