#pragma once
// A DingTalk bot registered by device code becomes the user's DingTalk channel: the registration routes'
// DingTalk branches (begin, and the poll whose success saves the new app's credentials and starts the
// channel) and the completion that writes the channel configuration.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "connector/im/shared/channel_status.h"
#include "web_api/http/api_error.h"

namespace tarvo::storage {
class SecureStorage;
}

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kDingtalkIdentityIncompleteText =
    "钉钉注册身份信息不完整：corp_id 与 user_id 必须同时存在";

// What a successful poll hands to the completion.
struct DingtalkRegistrationCompletion {
  std::string app_key;
  std::string app_secret;
  std::optional<std::string> robot_code = std::nullopt;
  std::optional<std::string> corp_id = std::nullopt;
  std::optional<std::string> user_id = std::nullopt;
  std::optional<std::string> agent_id = std::nullopt;
  std::optional<std::string> mode = std::nullopt;
  std::optional<std::string> unified_app_id = std::nullopt;
};

// Checks the values and writes the DingTalk channel configuration (the secret encrypted with the master
// key; without one nothing is written), keeping the creation time of one already stored; the channel's
// view, disconnected. Blocking.
Result<connector::im::shared::ChannelStatusView> complete_dingtalk_registration(
    const std::filesystem::path& channels_dir, const storage::SecureStorage* master_key,
    DingtalkRegistrationCompletion completion);

// POST /channels/dingtalk/registration: the registration start's record.
async::Task<ApiResult<nlohmann::json>> begin_dingtalk_channel_registration(
    std::shared_ptr<WebApiState> state);
// POST /channels/dingtalk/registration/{device_code}/poll: the status; a success saves and starts the
// channel.
async::Task<ApiResult<nlohmann::json>> poll_dingtalk_channel_registration(std::shared_ptr<WebApiState> state,
                                                                          std::string device_code);

}  // namespace tarvo::web_api
