#pragma once
// The DingTalk stream channel inside the web API: its start from the stored configuration (credentials,
// conversation hydration, a fresh reply manager, the connector with its state reporter, the reply
// forwarding and the inbound loop), its stop, and the greeting the bot sends its bound user. The channel
// hub calls start and stop with the platform's lifecycle lock held, so they never overlap; the restore is
// the hub's own (only "enabled" decides).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/async_mutex.h"
#include "common/async/task_fwd.h"
#include "common/async/task_handle.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "connector/im/shared/inbound_helpers.h"
#include "web_api/http/api_error.h"

namespace tarvo::connector::im {
namespace dingtalk {
struct ReplyManager;
class DingtalkConnector;
}  // namespace dingtalk
}  // namespace tarvo::connector::im

namespace tarvo::web_api {

struct WebApiState;
struct ImChannelsContext;

inline constexpr const char* kDingtalkSessionStateUnavailable = "钉钉会话状态不可用";
inline constexpr const char* kDingtalkGreetingText = "我在，有什么需要帮忙的吗？";
inline constexpr const char* kDingtalkGreetingFailedText =
    "问候消息未能发出：钉钉未接受这条消息，请检查应用凭证后重试";
inline constexpr const char* kDingtalkGreetingSessionPrefix = "dingtalk-greeting-";

struct DingtalkRunning {
  std::shared_ptr<connector::im::dingtalk::DingtalkConnector> connector;
  std::shared_ptr<connector::im::dingtalk::ReplyManager> reply_manager;
  CancelToken cancel;
  async::TaskHandle inbound;
  async::TaskHandle forwarding;
  async::TaskHandle reports;
};

struct DingtalkChannelState {
  // Moved on by every start and stop: the reports of an older stream client are dropped.
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  async::AsyncMutex running_mutex;
  std::optional<DingtalkRunning> running;  // guarded by running_mutex
};
DingtalkChannelState& dingtalk_channel_state(const WebApiState& state);

async::Task<ApiResult<void>> start_dingtalk_channel(std::shared_ptr<WebApiState> state);
// Never fails; harmless when nothing runs (it still empties the run-event table and the streamed set).
async::Task<void> stop_dingtalk_channel(std::shared_ptr<WebApiState> state);

// The AppSecret in plain text from the stored configuration. Blocking (reads config.json).
Result<std::string> resolve_dingtalk_credentials(const ImChannelsContext& context);

// The greeting route's answer: {"status":"sent"} or {"status":"rebindRequired"}, else 422 with the text.
async::Task<ApiResult<nlohmann::json>> send_dingtalk_greeting(std::shared_ptr<WebApiState> state);

}  // namespace tarvo::web_api
