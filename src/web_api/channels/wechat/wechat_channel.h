#pragma once
// The WeChat channel in the web API: storing the bot a QR login confirmed, starting the channel from its
// stored configuration (the connector with its long poll, the inbound task and the pending-reply
// forwarding), stopping and restoring it, and publishing its state. Starts and stops run one at a time,
// so two overlapping starts never leave two long polls answering the same messages.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async/async_mutex.h"
#include "common/async/channel_fwd.h"
#include "common/async/task_fwd.h"
#include "common/async/task_handle.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "connector/im/shared/channel_status.h"
#include "connector/im/shared/im_connector.h"
#include "runtime/pending/chat_attachment_ref.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/channels/channel_inbound.h"
#include "web_api/channels/channel_worker.h"
#include "web_api/http/api_error.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::connector::im::wechat {
class WechatConnector;
class WechatInboundStream;
}  // namespace tarvo::connector::im::wechat

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kWechatClientVersion = "1.0.6";

struct WechatChannelSlots : ChannelWorkerSlots {};
WechatChannelSlots& wechat_channel_slots(const WebApiState& state);

// Stores the confirmed bot (enabled, the token protected with the master key; refused without one) and
// answers the view for "disconnected". Blocking.
Result<connector::im::shared::ChannelStatusView> complete_wechat_registration(const ImChannelsContext& context,
                                                                      std::string bot_token,
                                                                      std::string ilink_bot_id,
                                                                      std::string ilink_user_id,
                                                                      std::string effective_base_url);

async::Task<ApiResult<void>> start_wechat_channel(std::shared_ptr<WebApiState> state);
async::Task<void> stop_wechat_channel(std::shared_ptr<WebApiState> state);

// One after another into <data home>/tmp/wechat_downloads; each failure is logged and named.
async::Task<DownloadedAttachments> download_wechat_attachments(
    std::shared_ptr<WebApiState> state, std::string message_id,
    std::vector<connector::im::shared::ImInboundFile> files);

// The prompts of the channel's conversations (permission requests, questions) as WeChat messages.
async::Task<void> forward_wechat_pending_replies(
    async::Receiver<HostEvent> events, std::shared_ptr<connector::im::wechat::WechatConnector> connector);

}  // namespace tarvo::web_api
