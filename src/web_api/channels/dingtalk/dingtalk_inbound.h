#pragma once
// The inbound side of a running DingTalk channel: one loop per start takes the stream's bot messages one at
// a time and hands each to the handling, which finds (or makes) the chat's conversation, records where the
// replies go (session webhook route, AI card context, run events), lists and announces the chat, downloads
// the attachments, lets a pending question take the text and queues the turn.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/channel.h"
#include "common/async/task_fwd.h"
#include "common/cancel_token.h"
#include "connector/im/dingtalk/connector.h"
#include "connector/im/shared/im_connector.h"
#include "connector/im/shared/inbound_helpers.h"
#include "web_api/channels/dingtalk/dingtalk_download.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::connector::im {
namespace shared {
struct SessionsState;
}
namespace dingtalk {
struct ReplyManager;
}
}  // namespace tarvo::connector::im

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kDingtalkGroupTitlePrefix = "钉钉群";

struct DingtalkInboundInputs {
  std::filesystem::path sessions_path;
  std::string app_key;
  std::string app_secret;
  std::string robot_code;  // the configured one: the middle part of the session keys
  std::shared_ptr<WebApiState> state;
  std::shared_ptr<connector::im::shared::ImInboundStream> stream;
  CancelToken cancel;
  std::shared_ptr<connector::im::shared::InboundDedup> dedup;
  std::shared_ptr<connector::im::dingtalk::DingtalkConnector> connector;
  std::shared_ptr<connector::im::dingtalk::ReplyManager> reply_manager;
  std::optional<async::Sender<HostEvent>> run_events;  // registered per conversation for the reply forwarding
  std::shared_ptr<DingtalkDownloadContext> downloads;
};

// {"source":{"platform":"dingtalk","messageId":…},"dingtalkReplyTarget":{"conversationType":…}}
nlohmann::json dingtalk_inbound_metadata(
    const connector::im::shared::ImInboundMessage& message,
    std::chrono::system_clock::time_point received = std::chrono::system_clock::now());

// Runs until the stream ends, the token is cancelled or the session router cannot be loaded.
async::Task<void> run_dingtalk_inbound_loop(DingtalkInboundInputs inputs);

// One message to its end; failures only in the log (or one feedback card when every attachment failed).
async::Task<void> handle_dingtalk_inbound(connector::im::shared::ImInboundMessage message,
                                          DingtalkInboundInputs inputs,
                                          std::shared_ptr<connector::im::shared::SessionsState> router);

}  // namespace tarvo::web_api
