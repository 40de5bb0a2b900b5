#pragma once
// The reply sender: within the reply window after a chat's latest message callback a reply answers that
// callback; after it, or without one, it goes out as an active message to the chat.
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/async/rw_lock.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "connector/im/shared/im_connector.h"
#include "connector/im/wecom/aibot_client.h"

namespace tarvo::connector::im::wecom {

struct ReplyWindow {
  std::string req_id;  // of the chat's latest message callback
  async::Clock::MonoTime arrived{};
};

struct ReplyWindows {
  async::RwLock lock;
  std::unordered_map<std::string, ReplyWindow> by_chat;  // chat id → latest callback
  // Each callback of this connector's life by its req_id → its arrival: a reply names the message it answers.
  std::unordered_map<std::string, async::Clock::MonoTime> by_req;
};

// How long after its callback a message can be answered by a reply.
inline constexpr std::chrono::milliseconds kWecomReplyWindow = std::chrono::seconds(300);

struct WecomSender {
  std::shared_ptr<AibotClient> client;
  std::shared_ptr<ReplyWindows> reply_windows = std::make_shared<ReplyWindows>();
  std::chrono::milliseconds reply_window = kWecomReplyWindow;
};

// `target.external_conversation_key` is the chat id (filled in by the connector when it was empty). A target
// that names the callback it answers (`reply_to_message_id`, its req_id) answers that callback while it is
// within the reply window, else goes as an active message; one that names none answers the chat's latest.
async::Task<Status> wecom_send_markdown(WecomSender sender, runtime::events::ImReplyTarget target, std::string text);

}  // namespace tarvo::connector::im::wecom
