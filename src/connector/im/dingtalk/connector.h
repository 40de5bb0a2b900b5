#pragma once
// The DingTalk connector: its start runs the stream client on a task of its own and hands back the stream of
// inbound bot messages; its send posts text through the chat's session webhook and hands card chunks and
// the failure marker to the reply manager, which drives the chat's AI card. It keeps the chats' session
// routes that the inbound handling records. Stopping it is the channel's token's work.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/async/clock.h"
#include "common/async/rw_lock.h"
#include "connector/im/dingtalk/platform_id.h"
#include "connector/im/dingtalk/reply_manager.h"
#include "connector/im/dingtalk/stream_client.h"
#include "connector/im/shared/im_connector.h"

namespace tarvo::connector::im::dingtalk {

inline constexpr std::size_t kInboundQueueCapacity = 256;
// The most message webhooks kept at once; past it, the one that expires first goes.
inline constexpr std::size_t kMessageWebhooksKept = 4096;

// How to answer in one chat, from its last inbound message.
struct DingtalkSessionRoute {
  std::string robot_code;
  std::string reply_target_id;
  std::optional<std::string> session_webhook;
  bool operator==(const DingtalkSessionRoute&) const = default;
};

class DingtalkConnector final : public shared::ImConnector {
 public:
  DingtalkConnector(std::string app_key, std::string app_secret, std::string robot_code,
                    std::shared_ptr<ReplyManager> reply_manager, StreamStateReporter state_reporter,
                    async::Clock& clock = async::system_clock());

  runtime::events::ImPlatform platform() const override { return kDingtalkPlatform; }
  async::Task<shared::ConnectorResult<shared::ImInboundStream>> start(shared::ConnectorStartContext context) override;
  async::Task<shared::ConnectorResult<void>> send(runtime::events::ImReplyTarget target, shared::OutboundMessage message) override;
  async::Task<shared::ConnectorResult<shared::RegistrationStart>> begin_registration() override;
  async::Task<shared::ConnectorResult<shared::RegistrationStatus>> poll_registration(std::string device_code) override;

  async::Task<void> record_session_route(std::string conversation_id, DingtalkSessionRoute route);
  async::Task<std::optional<DingtalkSessionRoute>> session_route(std::string conversation_id);
  // The session webhook message `message_id` (its DingTalk msgId) of conversation `conversation_id` came
  // with, valid until `valid_until`. A text whose target names that message (reply_to_message_id) goes
  // through it while it is valid: each message's answer and notices reach the chat through its own
  // webhook, not through the one of whichever message the chat sent last.
  async::Task<void> record_message_webhook(std::string conversation_id, std::string message_id,
                                           std::string webhook,
                                           std::chrono::system_clock::time_point valid_until);
  // The webhook a text to `target` goes through: its message's own while valid, else the chat's route's,
  // else the newest still valid of another message of the chat; none when there is none.
  async::Task<std::optional<std::string>> reply_webhook(runtime::events::ImReplyTarget target);

  const std::shared_ptr<ReplyManager>& reply_manager() const { return reply_manager_; }
  const std::string& robot_code() const { return robot_code_; }

 private:
  // The send itself; send adds what DingTalk said of the chat.
  async::Task<shared::ConnectorResult<void>> send_to_chat(runtime::events::ImReplyTarget target,
                                                          shared::OutboundMessage message);
  std::string app_key_;
  std::string app_secret_;
  std::string robot_code_;
  std::shared_ptr<ReplyManager> reply_manager_;
  StreamStateReporter state_reporter_;
  async::Clock* clock_;
  struct MessageWebhook {
    std::string conversation_id;
    std::string webhook;
    std::chrono::system_clock::time_point valid_until;
  };
  async::RwLock routes_lock_;
  std::map<std::string, DingtalkSessionRoute> routes_;      // guarded by `routes_lock_`
  std::map<std::string, MessageWebhook> message_webhooks_;  // by message id; guarded by `routes_lock_`
};

}  // namespace tarvo::connector::im::dingtalk
