#pragma once
// The IM road into the run road: an inbound message becomes an item of its session's pending queue (run at
// once when the session is idle, else told that it waits), a drained IM item is dispatched to its platform's
// running connector, and the IM turn runner starts the turn through the one run entry, awaits its end and
// sends the final answer (or the failure marker) back to the chat. A chat reply that answers what the
// running turn waits for (a permission request, a question) is applied instead of becoming a turn.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "connector/im/shared/im_connector.h"
#include "runtime/pending/pending_chat_request.h"
#include "runtime/pending/pending_dispatcher.h"
#include "web_api/channels/channel_slots.h"

namespace tarvo::connector::im::telegram {
class TelegramConnector;
}  // namespace tarvo::connector::im::telegram

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kImQueuedNotice = "已收到，当前回复完成后会继续处理这条消息。";
// Telegram's and WhatsApp's answer to a message that arrives while its conversation is occupied; the
// message is neither run nor kept.
inline constexpr const char* kImBusyNotice = "上一条消息还在处理中，请稍后再发。";
inline constexpr const char* kImAwaitingConfirmationNotice = "当前操作正在等待你的确认，请先完成确认。";
inline constexpr const char* kImNotQueuedPrefix = "消息未能加入队列：";
// Told in the chat of a message whose turn the previous run of the program began but never finished.
inline constexpr const char* kImInterruptedNotice = "❌ 处理失败：回复途中服务重启了，请重新发送这条消息。";
inline constexpr const char* kImSessionActiveText = "IM session is already active";
inline constexpr const char* kRestoredWithoutCardTargetText =
    "restored DingTalk turn has no deliverable AI Card target";
inline constexpr const char* kRestoredCardFailedText = "failed to create AI Card for restored DingTalk turn";

// Where a DingTalk turn's AI card goes, from the message metadata's "/dingtalkReplyTarget/conversationType".
struct DingtalkCardTarget {
  bool group = false;
  std::string id;  // the group's conversation key, or the private chat's sender id
  bool operator==(const DingtalkCardTarget&) const = default;
};
std::optional<DingtalkCardTarget> dingtalk_card_target(const runtime::pending::PendingChatRequest& request);

// A DingTalk item's session webhook and when it stops being valid (ms since the epoch), under
// "dingtalkReplyTarget" in its message metadata; DingTalk keeps a webhook valid for about 90 minutes.
inline constexpr const char* kDingtalkSessionWebhookKey = "sessionWebhook";
inline constexpr const char* kDingtalkSessionWebhookExpiresKey = "sessionWebhookExpiresAt";
inline constexpr std::chrono::minutes kDingtalkSessionWebhookValidity{90};
// The run whose AI card a DingTalk turn answers in, noted on its items under "dingtalkCard" before the card is
// made: a turn whose items a lost run held finishes the card that run left (also when it now runs in a batch
// under another item's run), any other turn uses its own.
inline constexpr const char* kDingtalkCardKey = "dingtalkCard";
// Noted on a queued item just before its outcome (answer or notice) goes as a message of its own, not as an
// edit of what the turn left: a start that finds it does not tell the chat a second time.
inline constexpr const char* kImOutcomeSentKey = "outcomeSent";
std::string dingtalk_card_run_of(const runtime::pending::PendingChatRequest& request);
// The session webhook the item keeps, while it is still valid at `now`.
std::optional<std::string> dingtalk_session_webhook_of(const std::optional<nlohmann::json>& metadata,
                                                       std::chrono::system_clock::time_point now);

// What an inbound handler hands over for one message.
struct ImInboundTurn {
  std::string session_id;
  std::string external_conversation_key;
  std::string sender_label;
  std::string sender_id;
  std::string turn_text;
  std::vector<runtime::chat::ChatAttachmentRef> attachments;
  std::optional<nlohmann::json> message_metadata;
  std::shared_ptr<WebApiState> state;
  std::shared_ptr<connector::im::shared::ImConnector> connector;
  std::shared_ptr<ReplySuppressionSet> suppression;
  std::shared_ptr<ImFeedbackCards> feedback_cards;
  runtime::events::ImPlatform platform;
  // Confirmed once the message is in the queue (or refused): the platform is told it arrived after that.
  connector::im::shared::InboundReceipt receipt;
};

// The turn of an inbound message in `conversation_id`: its chat, its sender, and its text with one link
// per saved attachment and a closing note naming the failed ones. The caller adds what its platform needs
// more (metadata, the suppression set, feedback cards).
ImInboundTurn inbound_message_turn(const connector::im::shared::ImInboundMessage& message,
                                   std::string conversation_id,
                                   std::vector<runtime::chat::ChatAttachmentRef> saved,
                                   const std::vector<std::string>& failed, std::shared_ptr<WebApiState> state,
                                   std::shared_ptr<connector::im::shared::ImConnector> connector,
                                   runtime::events::ImPlatform platform);

// Tells the chat of an IM-bound item cut off by the previous stop that it failed, once its platform's
// connector runs again (given up after a minute); nothing for an item of the app.
async::Task<void> tell_interrupted_im_item(std::weak_ptr<WebApiState> state, runtime::events::PendingItem item);

// Notes the preview a running Telegram turn just sent (or, with none, that its reply is finished) on the
// queue items the turn answers, on file before the stream goes on.
// Whether the item's preview was finished with its turn's outcome (noted as none once the final edit or
// send was accepted): a stop after that leaves nothing to tell.
bool telegram_preview_finished(const std::optional<nlohmann::json>& metadata);
// Whether the Telegram channel streamed the session's answer to the chat: the one the turn started with, or
// the one running now when the channel started again meanwhile.
async::Task<bool> telegram_answer_streamed(std::shared_ptr<WebApiState> state,
                                           std::shared_ptr<connector::im::telegram::TelegramConnector> connector,
                                           std::string session_id);
// Waits (within a bound) until the reply the connector streams for the session has ended: the turn's item
// leaves the file only once the chat has it. False when it did not end in time.
async::Task<bool> telegram_stream_end(std::shared_ptr<WebApiState> state,
                                      std::shared_ptr<connector::im::telegram::TelegramConnector> connector,
                                      std::string session_id);
async::Task<bool> suppressed_stream_end(std::shared_ptr<WebApiState> state, runtime::events::ImPlatform platform,
                                        std::shared_ptr<connector::im::shared::ImConnector> connector,
                                        std::shared_ptr<ReplySuppressionSet> set, std::string session_id);
async::Task<void> note_telegram_preview(std::weak_ptr<WebApiState> state, std::string session_id,
                                        std::optional<std::int64_t> message_id);
// The preview message a lost Telegram turn left, as its queue item's metadata keeps it.
std::optional<std::int64_t> telegram_preview_of(const std::optional<nlohmann::json>& metadata);

// Notes the placeholder message a running WhatsApp turn's reply streams into on the queue items the turn
// answers, on file before the stream goes on.
async::Task<void> note_whatsapp_placeholder(std::weak_ptr<WebApiState> state, std::string session_id,
                                            std::string message_id);
// Where a Telegram item's metadata names the user's message its answer quotes ({"messageId": n}).
inline constexpr const char* kTelegramReplyToKey = "telegramReplyTo";

// The placeholder message a lost WhatsApp turn left, as its queue item's metadata keeps it.
std::optional<std::string> whatsapp_placeholder_of(const std::optional<nlohmann::json>& metadata);

// Whether the platform answers a message for an occupied conversation with kImBusyNotice (Telegram,
// WhatsApp) rather than queueing it behind the running turn (the others).
bool answers_busy_with_notice(runtime::events::ImPlatform platform);
// Whether a turn of the conversation is running or still delivering its end: an IM turn runner, a
// Telegram turn, or a run of the run road (a message of the page, a schedule's).
async::Task<bool> im_conversation_occupied(std::shared_ptr<WebApiState> state, std::string session_id);
// The same without the Telegram turns: an IM turn runner or a run of the run road.
async::Task<bool> im_conversation_running(std::shared_ptr<WebApiState> state, std::string session_id);

// The queue item of a message (id "im-run-" + a fresh UUID, which becomes the turn's run id).
runtime::events::PendingItem im_pending_item(const ImInboundTurn& turn);

// Queues the message and acts on the queue's answer; the inbound handler spawns it and does not await it.
async::Task<void> queue_im_message(ImInboundTurn turn);

// Best effort: as a feedback card when `cards` is given, else a Text through the connector.
async::Task<void> send_im_notice(std::shared_ptr<connector::im::shared::ImConnector> connector,
                                 runtime::events::ImReplyTarget target, std::string text,
                                 std::shared_ptr<ImFeedbackCards> cards = nullptr);

// A drained request bound to an IM chat: run on its platform's connector ("<Platform> connector is not
// running" while it is stopped; "Web API service stopped" once the state is gone).
async::Task<runtime::pending::PendingDispatchStatus> dispatch_pending_request(std::weak_ptr<WebApiState> state,
                                                                     runtime::pending::PendingChatRequest request);

// Runs one IM turn to its end and delivers it. One IM turn per session: a second one fails with
// kImSessionActiveText and leaves the first alone.
async::Task<runtime::pending::PendingDispatchStatus> run_im_turn(runtime::pending::PendingChatRequest request,
                                                        std::shared_ptr<WebApiState> state,
                                                        std::shared_ptr<connector::im::shared::ImConnector> connector,
                                                        std::shared_ptr<ReplySuppressionSet> suppression);

// Whether `text` answers what the session's running turn waits for; true when it was used up (applied, or
// answered with a reply in the chat). `group_sender_id`: the sender in a group chat, whose reply is taken
// only when that sender started the waiting turn; none in a one-to-one chat.
async::Task<bool> resolve_pending_from_im_reply(std::shared_ptr<WebApiState> state,
                                                std::shared_ptr<connector::im::shared::ImConnector> connector,
                                                std::string session_id, std::string external_key,
                                                std::string text,
                                                std::optional<std::string> group_sender_id = std::nullopt);

}  // namespace tarvo::web_api
