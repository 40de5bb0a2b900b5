#pragma once
// The IM road into the run road: an inbound message becomes an item of its session's pending queue (run at
// once when the session is idle, else told that it waits), a drained IM item is dispatched to its platform's
// running connector, and the IM turn runner starts the turn through the one run entry, awaits its end and
// sends the final answer (or the failure marker) back to the chat. A chat reply that answers what the
// running turn waits for (a permission request, a question) is applied instead of becoming a turn.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "connector/im/shared/im_connector.h"
#include "runtime/pending/pending_chat_request.h"
#include "runtime/pending/pending_dispatcher.h"
#include "web_api/channels/channel_slots.h"

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kImQueuedNotice = "已收到，当前回复完成后会继续处理这条消息。";
// The answer of a platform that answers busy (answers_busy_with_notice) to a message that arrives while its
// conversation is occupied; the message is neither run nor kept.
inline constexpr const char* kImBusyNotice = "上一条消息还在处理中，请稍后再发。";
inline constexpr const char* kImAwaitingConfirmationNotice = "当前操作正在等待你的确认，请先完成确认。";
inline constexpr const char* kImNotQueuedPrefix = "消息未能加入队列：";
// What a chat reads when its message could not become a turn (no workspace, no runtime, the run refused):
// the platforms' failure notice; the error's own text, often English, goes to the log only.
inline constexpr const char* kImTurnFailedNotice = "❌ 处理失败，请重试";
// The reasons after kImNotQueuedPrefix, in Chinese.
inline constexpr const char* kImQueueFullReason = "排队的消息已满，请等当前回复完成后再发。";
inline constexpr const char* kImSessionArchivedReason = "该对话已归档，请取消归档后再发。";
inline constexpr const char* kImSessionDeletedReason = "该对话已删除，请重新发送这条消息。";
inline constexpr const char* kImConversationUnavailableReason = "暂时无法打开对话，请稍后重新发送。";
// Told in the chat of a message whose turn the previous run of the program began but never finished.
inline constexpr const char* kImInterruptedNotice = "❌ 处理失败：回复途中服务重启了，请重新发送这条消息。";
// Told in the chat of a message whose turn its channel left (switched off, started again, its token saved
// again) before the outcome reached the chat, when the turn has no answer to give in its place.
inline constexpr const char* kImChannelLeftNotice =
    "❌ 处理失败：回复途中渠道已停止或重新连接，请重新发送这条消息。";
// Noted on the items of such a turn: they are told (or given the turn's answer) through the connector that
// runs once the channel runs again, whenever that is, and never as if the program had restarted.
inline constexpr const char* kImChannelLeftKey = "imChannelLeft";
// Noted on the items of a turn whose outcome its platform refused for now while its channel ran: told (or
// given the turn's answer) as soon as the platform takes sends again.
inline constexpr const char* kImHeldBackKey = "imHeldBack";
inline constexpr const char* kImSessionActiveText = "IM session is already active";
// Noted on a queued item whose outcome reached the chat: a start that finds it does not tell the chat a
// second time. An answer or notice that goes as a message of its own is on the delivery ledger instead; files
// an earlier version wrote still carry this note, and a busy notice and a stream that reached its chat still
// write it.
inline constexpr const char* kImOutcomeSentKey = runtime::pending::kPendingOutcomeSentKey;
// Notes an earlier version wrote on a turn's items, read once at the first start after the upgrade and
// turned into the message's delivery records (im_ledger_from_old_notes); nothing writes them any more.
// The whole answer noted just before the stream or card that shows it was finished ({"text", "forItem"}):
// now the text of the message's finish record.
inline constexpr const char* kImStreamedAnswerKey = "imStreamedAnswer";
// The answer noted just before it went as a message of its own under a send key ({"text", "key"}): now
// the message's text record.
inline constexpr const char* kImKeyedAnswerKey = "imKeyedAnswer";
// How long a turn's end waits for the connector to end the reply it streams; then the item stays on file.
inline constexpr std::chrono::seconds kImStreamEndWait{60};
inline constexpr std::chrono::milliseconds kImStreamEndPoll{50};
// How long a message's answer, notice or failure text still matters to its chat: a send of an open record
// that its platform refused for now (down, 5xx, rate limited, not logged in) is tried again while the program
// runs, with growing waits, until the message is this old; past it the record is left for the next start.
inline constexpr std::chrono::hours kImAnswerMattersFor{24};
// The wait after the `attempt`-th try (from 0) of such a send: 1, 2, 4 and 8 s, then every 10 s, so that a
// platform back from an outage takes the send within seconds and a long outage costs a call each 10 s.
std::chrono::milliseconds im_retry_wait(int attempt);
// Until when the item's answer matters: its receipt plus kImAnswerMattersFor (from now where its receipt
// does not read).
std::chrono::system_clock::time_point im_answer_matters_until(const runtime::events::PendingItem& item);
// While alive, one answer of the platform waits for its platform to take sends again: the channel's status
// says so (ChannelSlots::answers_waiting).
class ImAnswerWaiting {
 public:
  ImAnswerWaiting(const WebApiState& state, runtime::events::ImPlatform platform);
  ~ImAnswerWaiting();
  ImAnswerWaiting(const ImAnswerWaiting&) = delete;
  ImAnswerWaiting& operator=(const ImAnswerWaiting&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> count_;
};
// One turn's part that belongs to its platform (made by the platform's ImTurnHooks); what it leaves alone is
// the road's own way, which the defaults keep.
class ImTurnPart {
 public:
  virtual ~ImTurnPart() = default;
  // With the turn's indicators, before they show; a refusal ends the turn unstarted (a restored turn that can
  // no longer answer).
  virtual async::Task<std::optional<runtime::pending::PendingDispatchError>> prepare(
      std::shared_ptr<WebApiState> state, std::shared_ptr<ImTurnIndicators> indicators,
      runtime::pending::PendingChatRequest request);
  // Once the indicators show, before the run starts.
  virtual async::Task<void> begin(std::shared_ptr<WebApiState> state,
                                  runtime::pending::PendingChatRequest request);
  // The turn is over, started or not.
  virtual async::Task<void> end();
  // Whether what the connector streamed (its suppression set named the session) is the answer in the chat.
  virtual bool keeps_streamed(bool connector_streamed) const;
  // Whether the answer streamed through the channel the turn began on (default); false when the channel
  // was started again under it, so what its stream ended with is the new channel's tail only.
  virtual async::Task<bool> stream_kept_its_channel(std::shared_ptr<WebApiState> state);
  // Otherwise, whether the platform streamed the answer itself: none when not; else whether that stream
  // ended (within kImStreamEndWait).
  virtual async::Task<std::optional<bool>> streamed_itself(std::shared_ptr<WebApiState> state);
  // After an outcome that did not reach the chat: whether the turn's connector lost its platform meanwhile
  // (its session signed out, or no connection took the outcome), which leaves the turn as a stop does: the
  // outcome is told once the platform is back.
  virtual async::Task<bool> connection_lost(std::shared_ptr<WebApiState> state);
  // Whether the final answer finishes a card (or a preview, a placeholder) rather than going as a message of
  // its own.
  virtual bool answers_in_card() const;
  // Just before the final answer finishes that card: a card the platform can be asked to finish again puts
  // the answer on its finish record here, so that a stop before the platform answered finishes it with the
  // answer again, never with the interrupted notice over it. Default: nothing.
  virtual async::Task<void> before_card_answer(std::shared_ptr<WebApiState> state, std::string answer);
  // Whether the final answer's target names the message it answers (the binding's reply_to_message_id), as
  // the turn's notices do: on a platform whose replies go through each message's own address. Default false:
  // the answer quotes nothing.
  virtual bool answer_names_its_message() const;
  // After the final answer's send failed (`send_failed`), or when none was sent: whether the answer reached
  // the chat another way; none keeps what the send said.
  virtual async::Task<std::optional<bool>> deliver_again(std::shared_ptr<WebApiState> state,
                                                         runtime::pending::PendingChatRequest request,
                                                         runtime::events::ImReplyTarget target,
                                                         std::string answer, bool send_failed);
};

// The notice of an interrupted item as its platform makes it from what the lost turn left in the chat.
struct ImInterruptedNotice {
  ImInterruptedNotice(bool in_card = false, bool leftover = false, bool leftover_gone = false,
                      std::optional<std::string> text = std::nullopt)
      : in_card(in_card), leftover(leftover), leftover_gone(leftover_gone), text(std::move(text)) {}
  // The notice finishes a card or an edited message (it goes as the last card chunk).
  bool in_card = false;
  // The lost turn left a message the notice edits (a preview, a placeholder): when the edit fails, the next
  // try sends the notice as a message of its own.
  bool leftover = false;
  // Nothing the lost turn streamed can be addressed again (its card could not be made anew): its whole
  // answer, when it had one, goes as a message of its own rather than nowhere.
  bool leftover_gone = false;
  // What finishes the card in place of the notice (or, without a card, goes as a message of its own), from the
  // platform's own delivery records: the answer whose finish the stop cut or DingTalk refused (finished again,
  // it shows the same); none keeps the road's choice.
  std::optional<std::string> text;
  // The platform refused for now what would tell whether the lost turn's card reached the chat (it is
  // down): nothing goes this round, and the teller tries again after its wait.
  bool try_later = false;
};

// What an earlier version's notes on an item (kImStreamedAnswerKey, kImKeyedAnswerKey, a WhatsApp
// placeholder or Telegram preview under its own key, a Feishu card noted null once finished) become on the
// message's delivery ledger: the records to note (by their key in the metadata) and the old keys that go. A
// record the item already has is kept (it is newer than any note). Empty when the item has none of them.
struct ImOldNotesUpgrade {
  std::vector<std::pair<std::string, nlohmann::json>> records;
  std::vector<std::string> dropped;
  bool empty() const { return records.empty() && dropped.empty(); }
};
// What a platform adds to the IM road; each platform's channel descriptor brings its own
// (web_api/channels/<platform>/), and the channel list puts them in before a server's state is made. Empty
// members keep the road's own way.
struct ImTurnHooks {
  // A conversation of a turn the platform runs itself, outside this road.
  std::function<async::Task<bool>(std::shared_ptr<WebApiState>, std::string)> holds_session;
  // The interrupted item's outcome reached the chat already: nothing is told.
  std::function<bool(const std::optional<nlohmann::json>&)> outcome_in_chat;
  // Before the interrupted item's notice goes; `leftover_failed`: an earlier try's edit failed.
  std::function<async::Task<ImInterruptedNotice>(
      std::shared_ptr<WebApiState>, std::shared_ptr<connector::im::shared::ImConnector>,
      runtime::events::ImReplyTarget, runtime::events::PendingItem, bool)>
      interrupted_notice;
  // What its earlier versions noted of an item under keys of its own, put on the item's delivery records
  // (beside the road's own, im_ledger_from_old_notes) once, at the first start after the upgrade.
  std::function<void(const std::optional<nlohmann::json>&, ImOldNotesUpgrade&)> old_notes;
  // A drained request's turn gets the platform's suppression set.
  bool dispatch_with_suppression = false;
  // Its sends take a key (outbound Text/Markdown send_key) under which a send made again shows once: an
  // answer or notice whose answer a stop lost is sent again under its key at the next start.
  bool sends_keyed = false;
  // Its forwarding loop streams the answer into the chat and answers the drain's marker (forward_drain.h):
  // the turn judges what reached the chat once the loop has handled its run's events.
  bool drains_forwarding = false;
  // One turn's part, for the turn's connector and session.
  std::function<std::unique_ptr<ImTurnPart>(std::shared_ptr<connector::im::shared::ImConnector>, std::string)>
      make_turn_part;
  // Its turns' thinking indicators and its notices' feedback cards in a server's state, made once per
  // state (none: it shows none, and its notices go as texts).
  std::function<std::shared_ptr<ImTurnIndicators>(const WebApiState&)> make_indicators;
  std::function<std::shared_ptr<ImFeedbackCards>(const WebApiState&)> make_feedback_cards;
};
// Puts in the platform's hooks (the channel list does, for each platform); the last ones put in count.
void set_im_turn_hooks(runtime::events::ImPlatform platform, ImTurnHooks hooks);
// The platform's indicators and feedback cards in the state (channel_slots.h): made by its hooks the first
// time one is asked for; none when it has no maker.
std::shared_ptr<ImTurnIndicators> im_turn_indicators(const WebApiState& state,
                                                     runtime::events::ImPlatform platform);
std::shared_ptr<ImFeedbackCards> im_feedback_cards(const WebApiState& state,
                                                   runtime::events::ImPlatform platform);

// Notes `value` under `key` in the metadata of the session's in-flight IM items, on file before the caller
// goes on; nothing when it has none.
async::Task<void> note_in_flight_im_metadata(std::weak_ptr<WebApiState> state, std::string session_id,
                                             std::string key, nlohmann::json value);
// Beside what a turn left in its chat (a preview, a placeholder) on file, when the turn answers a drained
// batch: the id of the item the answer is for (the batch's last), the one whose notice may take it over
// after a stop. Every other message of the batch is told in a message of its own.
inline constexpr const char* kImLeftoverOwnerKey = "forItem";
// The same for what the turn left in its chat (`value`: an object with "messageId"), noted with the item it
// is for when the turn answers more than one.
async::Task<void> note_in_flight_im_leftover(std::weak_ptr<WebApiState> state, std::string session_id,
                                             std::string key, nlohmann::json value);
// The same on the given in-flight items of the session: those of the turn the leftover came from, whichever
// turn runs when it is noted.
async::Task<void> note_im_items_leftover(std::weak_ptr<WebApiState> state, std::string session_id,
                                         std::vector<std::string> item_ids, std::string key,
                                         nlohmann::json value);
// The "messageId" member of the object noted under `key` in an item's metadata; none when either is missing.
const nlohmann::json* noted_message_id(const std::optional<nlohmann::json>& metadata, const char* key);
// The same, only when the object is `item_id`'s own: it names no item (a one-message turn's, or one noted
// before owners were) or names this one.
const nlohmann::json* own_noted_message_id(const std::optional<nlohmann::json>& metadata, const char* key,
                                           const std::string& item_id);
// Just before the platform is asked to finish the stream or card that shows the session's answer: the whole
// answer (`text`) on the finish's delivery record (open) of the session's in-flight IM items ("forItem" as
// with kImLeftoverOwnerKey when the turn answers several). A stop between that ask and the turn settling
// leaves a chat that shows the answer, finished or not: the next start finishes the lost turn's card or
// placeholder with it again, never with the interrupted notice over it.
async::Task<void> note_in_flight_im_finish(std::weak_ptr<WebApiState> state, std::string session_id,
                                           std::string text);
// The whole answer the item's finish record carries; `own`: the item is the one whose card or placeholder
// it finishes (the batch's owner, or the only item).
struct NotedStreamedAnswer {
  std::string text;
  bool own = true;
};
std::optional<NotedStreamedAnswer> noted_streamed_answer(const std::optional<nlohmann::json>& metadata,
                                                         const std::string& item_id);
// The road's own old notes on an item as that upgrade.
ImOldNotesUpgrade im_ledger_from_old_notes(const std::optional<nlohmann::json>& metadata);
// The metadata with that upgrade applied.
std::optional<nlohmann::json> with_old_notes_upgraded(std::optional<nlohmann::json> metadata,
                                                      const ImOldNotesUpgrade& upgrade);
// The metadata of an IM item read back at a start, its earlier version's notes put on its delivery records
// (the road's and its platform's, ImTurnHooks::old_notes); none when it has none of them.
std::optional<nlohmann::json> im_restored_metadata(const runtime::events::PendingItem& item);
// The send key of an item's outcome of one kind ("answer", "notice"): the same for every try of it.
std::string im_keyed_send_key(std::string_view kind, std::string_view item_id);
// Waits (within kImStreamEndWait) until the connector has ended the reply it streamed for the session (it
// leaves the suppression set's `streaming`); false when it did not, when the platform refused the stream's
// end (the set's `refused`), or when the channel that streamed it stopped meanwhile.
async::Task<bool> suppressed_stream_end(std::shared_ptr<WebApiState> state,
                                        runtime::events::ImPlatform platform,
                                        std::shared_ptr<connector::im::shared::ImConnector> connector,
                                        std::shared_ptr<ReplySuppressionSet> set, std::string session_id);
// The items of a turn whose outcome the platform has accepted leave pending.json.
async::Task<void> settle_delivered(std::shared_ptr<WebApiState> state, std::string session_id,
                                   std::vector<std::string> item_ids);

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
  // The platform's id of the message, where the platform's notices quote it (ImReplyTarget).
  std::optional<std::string> reply_to_message_id;
  // Confirmed once the message is in the queue (or refused): the platform is told it arrived after that.
  connector::im::shared::InboundReceipt receipt;
  // Set once the channel the message came in on is stopping: the message waits on file (queued, neither run
  // nor answered busy through the connector that goes) for the channel's next start, which runs it.
  std::shared_ptr<const std::atomic<bool>> channel_stopping;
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
async::Task<void> tell_interrupted_im_item(std::weak_ptr<WebApiState> state,
                                           runtime::events::PendingItem item);

// Whether the platform answers a message for an occupied conversation with kImBusyNotice rather than
// queueing it behind the running turn (its descriptor says).
// Whether the session's turn runs on another connector than `connector` (one of an earlier start of the
// channel): what it streams is not this connector's to show, that turn tells its chat once it sees its
// channel left.
async::Task<bool> im_turn_runs_elsewhere(std::shared_ptr<RunningImTurns> running, std::string session_id,
                                         const connector::im::shared::ImConnector* connector);
bool answers_busy_with_notice(runtime::events::ImPlatform platform);
// Whether a turn of the conversation is running or still delivering its end: an IM turn runner, a turn a
// platform runs itself (ImTurnHooks::holds_session), or a run of the run road (a message of the page, a
// schedule's).
async::Task<bool> im_conversation_occupied(std::shared_ptr<WebApiState> state, std::string session_id);
// The same, without a notice that holds the session for a turn lost to a stop (it answers nothing more): what
// makes a platform that answers busy tell a new message so.
async::Task<bool> im_turn_under_way(std::shared_ptr<WebApiState> state, std::string session_id);
// The same without the turns the platforms run themselves: an IM turn runner or a run of the run road.
async::Task<bool> im_conversation_running(std::shared_ptr<WebApiState> state, std::string session_id);

// The queue item of a message (id "im-run-" + a fresh UUID, which becomes the turn's run id).
runtime::events::PendingItem im_pending_item(const ImInboundTurn& turn);

// Queues the message and acts on the queue's answer; the inbound handler spawns it and does not await it.
async::Task<void> queue_im_message(ImInboundTurn turn);

// Whether a send reached the chat, or the connector's own failure notice went in its place
// (ConnectorError::chat_told): either way the sender has had an outcome.
// A chat the platform refuses for good counts the same: nothing will ever reach it, so nothing waits to.
inline bool told_in_chat(const connector::im::shared::ConnectorResult<void>& sent) {
  return sent || sent.error().chat_told || sent.error().chat_refuses;
}
// Whether the platform did not take the send for now only (down, 5xx, rate limited, its channel going): the
// same send is worth making again once it takes sends. A refusal of the message itself is its final word.
inline bool refused_for_now(const connector::im::shared::ConnectorResult<void>& sent) {
  return !told_in_chat(sent) && sent.error().kind == connector::im::shared::ConnectorError::Kind::Transient &&
         !sent.error().message_refused;
}

// Whether the platform's channel still runs `connector`: false once it was stopped, started again or
// re-configured (a new connector runs, or none).
async::Task<bool> channel_still_runs(std::shared_ptr<WebApiState> state, runtime::events::ImPlatform platform,
                                     std::shared_ptr<connector::im::shared::ImConnector> connector);

// The turn of these in-flight items lost its channel before its outcome reached the chat: it ends now. Its
// items leave the queue's way (on file, parked) and each is told through the connector that runs, or once
// one runs again: the turn's `answer` when it has one (a preview or card it left is finished with it), else
// kImChannelLeftNotice. The caller frees the session as on any other end.
async::Task<void> hand_over_left_turn(std::shared_ptr<WebApiState> state, std::string session_id,
                                      std::vector<std::string> item_ids, std::optional<std::string> answer);
// The turn of these in-flight items ended with its outcome refused for now by its platform (down, 5xx, rate
// limited) while its channel runs: as above, but told (the `answer`, else kImTurnFailedNotice) as soon as the
// platform takes sends again, with growing waits while the message matters, never at the next start only.
async::Task<void> hand_over_held_back_turn(std::shared_ptr<WebApiState> state, std::string session_id,
                                           std::vector<std::string> item_ids,
                                           std::optional<std::string> answer);

// Best effort: as a feedback card when `cards` is given, else a Text through the connector; whether it went
// (or the connector's failure notice went in its place). `commit`, when given, goes with the Text as
// ImConnector::send_with_commit runs it.
async::Task<bool> send_im_notice(std::shared_ptr<connector::im::shared::ImConnector> connector,
                                 runtime::events::ImReplyTarget target, std::string text,
                                 std::shared_ptr<ImFeedbackCards> cards = nullptr,
                                 connector::im::shared::ImConnector::SendCommit commit = {});

// A message of the conversation's queue (queued, or just handed out) that is answered busy instead of run:
// out of the queue's way at once, on file until the platform has answered the notice's send, so that a stop
// before then runs it at the next start instead of losing it (at worst after its notice). Nothing marks it
// sent before that answer; the notice's delivery record goes on the item first, and a start that finds it
// still open tells the chat again rather than run it). The notice goes once the transport has the message on
// its record (`receipt`, when given). Nothing is told when a drain took the item first (it runs and is
// answered). `handed_out`: the queue handed the item to the caller to run (its session is given back).
async::Task<void> answer_busy_on_file(std::shared_ptr<WebApiState> state,
                                      std::shared_ptr<connector::im::shared::ImConnector> connector,
                                      runtime::events::ImReplyTarget target, std::string item_id,
                                      bool handed_out,
                                      std::optional<connector::im::shared::InboundReceipt> receipt,
                                      std::shared_ptr<ImFeedbackCards> cards = nullptr);

// A drained request bound to an IM chat: run on its platform's connector ("<Platform> connector is not
// running" while it is stopped; "Web API service stopped" once the state is gone).
async::Task<runtime::pending::PendingDispatchStatus> dispatch_pending_request(
    std::weak_ptr<WebApiState> state, runtime::pending::PendingChatRequest request);

// The request's IM output binding; null for a request of another road.
const runtime::events::output_binding::Im* im_binding(const runtime::pending::PendingChatRequest& request);

// Runs one IM turn to its end and delivers it. One IM turn per session: a second one fails with
// kImSessionActiveText and leaves the first alone.
async::Task<runtime::pending::PendingDispatchStatus> run_im_turn(
    runtime::pending::PendingChatRequest request, std::shared_ptr<WebApiState> state,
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
