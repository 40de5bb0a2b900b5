#pragma once
// The WeCom connector: keeps the AI-bot connection going through the supervisor, turns the session's
// events into channel states and inbound messages, and sends every reply as one Markdown message (a
// streamed answer is collected and sent once it is complete, with a thinking notice when it runs long).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/async/async_mutex.h"
#include "common/async/rw_lock.h"
#include "connector/im/shared/channel_status.h"
#include "connector/im/shared/im_connector.h"
#include "connector/im/wecom/aibot_client.h"
#include "connector/im/wecom/parser.h"
#include "connector/im/wecom/platform_id.h"
#include "connector/im/wecom/sender.h"

namespace tarvo::connector::im::wecom {

// Publishes the channel's state; built by the channel start, which drops reports of an older start.
using WecomStateReporter = std::function<void(shared::ChannelState, std::optional<std::string>)>;

inline constexpr const char* kWecomThinkingNotice = "🤔 思考中...";
inline constexpr const char* kWecomFailureReply = "❌ 处理失败，请重试";

struct WecomStreamBuffer {
  std::string text;
  std::chrono::milliseconds notice_delay = std::chrono::seconds(240);
  std::optional<async::Clock::MonoTime> first_chunk;
  bool notice_sent = false;
};

class WecomConnector final : public shared::ImConnector {
 public:
  WecomConnector(std::string bot_id, std::shared_ptr<AibotClient> client, WecomStateReporter reporter);

  runtime::events::ImPlatform platform() const override { return kWecomPlatform; }
  // Nothing connects before the returned task is awaited; the supervisor and the event loop then run
  // until the context's token is cancelled.
  async::Task<shared::ConnectorResult<shared::ImInboundStream>> start(shared::ConnectorStartContext context) override;
  async::Task<shared::ConnectorResult<void>> send(runtime::events::ImReplyTarget target, shared::OutboundMessage message) override;

  // Where a conversation's replies go (the inbound handling records it for every routed message).
  async::Task<void> set_session_target(std::string session_id, std::string chat_id);
  // Whether a conversation's replies have somewhere to go (the forwarding of its prompts asks).
  async::Task<bool> has_session_target(std::string session_id);
  const std::string& bot_id() const { return bot_id_; }
  // Whether the session's last answer found no connection to take it (it never went out), or the connection
  // ended for good: the answer waits for the platform to come back. Asking forgets the answer.
  async::Task<bool> answer_waits_for_connection(std::string session_id);
  const WecomSender& sender() const { return sender_; }

 private:
  async::Task<Status> send_chunk(runtime::events::ImReplyTarget target, shared::outbound::AiCardChunk chunk);

  std::string bot_id_;
  WecomSender sender_;
  std::shared_ptr<AibotClient> client_;
  async::AsyncMutex stream_mutex_;
  std::unordered_map<std::string, WecomStreamBuffer> stream_buffers_;
  std::unordered_set<std::string>
      answered_;  // sessions whose latest answer the platform took, or whose turn failed
  std::unordered_set<std::string> unsent_;  // sessions whose latest answer found no connection
  async::RwLock targets_lock_;
  std::unordered_map<std::string, std::string> session_targets_;
  WecomStateReporter reporter_;
  // The connection ended for good (the platform signed the bot out, or its attempts were used up).
  std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tarvo::connector::im::wecom
