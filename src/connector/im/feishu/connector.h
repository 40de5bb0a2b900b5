#pragma once
// The Feishu connector: opens the long connection at start (detached, so the start answers at once with
// the inbound stream), keeps where each conversation's replies go, owns the card-action queue the long
// connection feeds, and sends replies through the open platform's message API.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/async/async_mutex.h"
#include "common/async/channel.h"
#include "common/async/clock.h"
#include "common/async/rw_lock.h"
#include "common/async/task_fwd.h"
#include "common/async/task_handle.h"
#include "common/result.h"
#include "connector/im/feishu/card.h"
#include "connector/im/feishu/events.h"
#include "connector/im/feishu/platform_id.h"
#include "connector/im/feishu/stream.h"
#include "connector/im/shared/im_connector.h"

namespace tarvo::connector::im::feishu {

// What the connector knows of a conversation's chat, recorded from its latest inbound message.
struct FeishuSessionTarget {
  std::string receive_id_type;  // "open_id" for a one-to-one chat, "chat_id" for a group
  std::string receive_id;
  std::string sender_open_id;
  std::string message_id;
  bool operator==(const FeishuSessionTarget&) const = default;
};

// The app's tenant access token, from the app's token manager.
using FeishuTokenSource = std::function<async::Task<Result<std::string>>()>;

struct FeishuConnectorOptions {
  std::string app_id;
  std::string app_secret;
  std::string api_base;
  FeishuTokenSource token;
  FeishuStateReporter reporter;
  async::Clock* clock = &async::system_clock();
  // The card streams of the channel's previous connector (switched off, started again): a card still
  // streaming there when it stopped is carried over to this one and finished by its session's next send.
  std::shared_ptr<FeishuCardStreamer> earlier_streamer;
  // Keeps each card this connector streams on file (none: nothing is kept), and the records of its updates
  // and its finish.
  FeishuCardListener card_listener;
  FeishuDeliveryListener delivery_listener;
};

class FeishuConnector final : public shared::ImConnector {
 public:
  explicit FeishuConnector(FeishuConnectorOptions options);

  runtime::events::ImPlatform platform() const override { return kFeishuPlatform; }
  shared::ImConnectorCapabilities capabilities() const override {
    return {.streams_into_cards = true, .group_chats = true, .private_chats = true};
  }
  // Completes at once: a fresh inbound queue (256), dedup set and fragment table, and the long connection
  // launched on its own task until the context's token is cancelled.
  async::Task<shared::ConnectorResult<shared::ImInboundStream>> start(
      shared::ConnectorStartContext context) override;
  // Done once the long connection's task has ended (its token cancelled first): nothing of the connection
  // outlives the channel's stop, nor the runtime it ran on.
  async::Task<shared::ConnectorResult<void>> stop() override;
  // A card chunk or failure of no turn in particular: the card a turn of the earlier connector or of an
  // earlier run left streaming (adopt_card), never one a running turn streams.
  async::Task<shared::ConnectorResult<void>> send(runtime::events::ImReplyTarget target,
                                                  shared::OutboundMessage message) override;
  // As send, a card chunk or failure going to the card of turn `turn` (its run id) alone: each turn of a
  // session streams into a card of its own, so a turn that begins as another ends (the channel switched off
  // and on between them) never streams into, finishes or re-opens the other's card.
  async::Task<shared::ConnectorResult<void>> send_for_turn(runtime::events::ImReplyTarget target,
                                                           shared::OutboundMessage message, std::string turn);

  async::Task<void> set_session_target(std::string session_id, FeishuSessionTarget target);
  async::Task<std::optional<FeishuSessionTarget>> session_target(std::string session_id);
  // Whether the session has a card of no running turn still streaming here (adopted), or any card still
  // streaming carried over from the earlier connector.
  async::Task<bool> has_streaming_card(std::string session_id);
  // Whether a card of the session's turn could not be made or delivered for a refusal that passes (the
  // platform unreachable, rate limited), so that no card of that turn reached the chat: taken, so the next turn
  // starts clean. The turn's outcome is then told once the platform takes sends again.
  bool take_unreached_card(const std::string& session_id);
  // Takes over the card a turn of an earlier run of the program left streaming in the session's chat: the
  // session's next card chunk goes into it, numbered above `card.sequence`, and a final one is answered once
  // the card's end reached the chat (a failure when the platform refused it). False when the session has a
  // card streaming already.
  async::Task<bool> adopt_card(std::string session_id, FeishuCardNote card);
  // Delivers a card whose first delivery's answer an earlier run never read (or read as a refusal) into the
  // session's chat again, under the card's own key: the chat shows it once. The id of the message that
  // carries it; the platform's refusal otherwise.
  async::Task<shared::ConnectorResult<std::string>> deliver_card_again(std::string session_id, std::string card_id);
  // The worker's end of the card-action queue; handed out once.
  async::Task<std::optional<async::Receiver<FeishuCardActionJob>>> take_card_action_receiver();

  // Shared by every send of this connector; created on first use.
  async::Task<std::shared_ptr<FeishuCardStreamer>> card_streamer();
  // Awaits the end (final or failure) last handed to the card of the session's turn `turn` (none: of no
  // turn, as send gives it): whether the chat has it (false when the platform refused it or the card's task
  // ended first); none when no end waits.
  async::Task<std::optional<bool>> card_stream_end(std::string session_id, std::string turn = {});

  // The cards posted for pending requests: tool call id (or interaction id) to card id, written and taken
  // only by the reply forwarding.
  async::AsyncMutex pending_cards_lock;
  std::map<std::string, std::string> pending_permission_cards;  // guarded by pending_cards_lock
  std::map<std::string, std::string> pending_question_cards;    // guarded by pending_cards_lock

  const std::string& app_id() const { return options_.app_id; }
  const std::string& app_secret() const { return options_.app_secret; }
  const std::string& api_base() const { return options_.api_base; }
  const FeishuTokenSource& token_source() const { return options_.token; }

 private:
  // The session's card stream of the earlier connector, taken from it; none when it has none.
  async::Task<std::optional<async::Sender<CardStreamMessage>>> take_earlier_stream(std::string session_id);
  async::Task<shared::ConnectorResult<void>> send_text(runtime::events::ImReplyTarget target,
                                                       std::string text, std::string send_key);
  async::Task<shared::ConnectorResult<void>> send_chunk(runtime::events::ImReplyTarget target,
                                                        shared::outbound::AiCardChunk chunk, std::string turn);
  async::Task<shared::ConnectorResult<void>> send_failure(runtime::events::ImReplyTarget target,
                                                          std::string turn, std::string send_key);

  FeishuConnectorOptions options_;
  async::RwLock targets_lock_;
  std::map<std::string, FeishuSessionTarget> session_targets_;      // guarded by targets_lock_
  std::optional<async::Sender<FeishuCardActionJob>> card_actions_;  // set at construction
  async::AsyncMutex receiver_lock_;
  std::optional<async::Receiver<FeishuCardActionJob>> card_action_receiver_;  // guarded by receiver_lock_
  async::AsyncMutex streamer_lock_;
  std::shared_ptr<FeishuCardStreamer> streamer_;  // guarded by streamer_lock_
  std::mutex refused_mutex_;
  std::set<std::string> refused_sessions_;  // card streams (feishu_card_stream_key) the chat refused; guarded
                                            // by refused_mutex_
  // Card streams a failure ended (the card shows the failure): the turn's end that follows it (an empty final
  // chunk) has nothing left to show, and never starts a card of its own. Guarded by refused_mutex_.
  std::set<std::string> failed_streams_;
  // Sessions whose turn's card a passing refusal kept from the chat (take_unreached_card). Guarded by
  // refused_mutex_.
  std::set<std::string> unreached_sessions_;
  // The text of a turn's deltas whose card a passing refusal kept from being made, by card stream: the card
  // made for a later delta starts with it, so that it shows the whole answer and not its tail. Guarded by
  // refused_mutex_.
  std::map<std::string, std::string> uncarded_text_;
  // Sessions whose turn's card a failure ended (the chat shows the failure there): the turn's own failure
  // marker that follows sends nothing more. Guarded by refused_mutex_.
  std::set<std::string> failure_in_card_;
  std::mutex stream_mutex_;
  std::optional<async::TaskHandle> stream_task_;  // guarded by stream_mutex_
};

// POST <base>/open-apis/im/v1/messages?receive_id_type=<type> with {"content":"{\"text\":…}","msg_type":
// "text","receive_id":…}: the body of one plain text message; with a send key, its "uuid" too: the platform
// sends at most one message of a uuid within an hour, so a send made again under it shows once.
std::string feishu_text_message_body(const std::string& receive_id, const std::string& text,
                                     const std::string& send_key = std::string());
// The uuid a send key goes as: itself, or the start of its SHA-256 where it is longer than the platform takes.
inline constexpr std::size_t kFeishuSendUuidLimit = 50;
std::string feishu_send_uuid(const std::string& send_key);

}  // namespace tarvo::connector::im::feishu
