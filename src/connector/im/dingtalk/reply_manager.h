#pragma once
// The DingTalk reply state of the running channel: how to answer in each chat, the robot's credentials,
// the AI card of each turn in progress with its update schedule and sequence, and the thinking reactions
// on display. Every map sits behind its own asynchronous lock, taken for one lookup or change and never
// across a network call. The card streaming (card_streaming.h) and the turn indicators (app_feedback.h)
// build on it.
//
// A turn is named by its DingTalk turn key: the session id, a line feed, the run id.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/async/async_mutex.h"
#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "connector/im/dingtalk/token.h"
#include "connector/im/shared/delivery_ledger.h"

namespace tarvo::connector::im::dingtalk {

template <class T>
struct AsyncLocked {
  async::AsyncMutex mutex;
  T value;  // guarded by `mutex`
};

// Where a DingTalk card goes: a group (its open conversation id) or the robot's private chat with a user
// (the user's id). Deliveries address "dtv1.card//IM_GROUP." or "dtv1.card//IM_ROBOT." + the id.
struct DingtalkCardTarget {
  enum class Kind { Group, Private };
  Kind kind = Kind::Private;
  std::string id;
  bool operator==(const DingtalkCardTarget&) const = default;
};

// The user's message that carries the thinking reaction while a turn runs.
struct DingtalkThinkingMessage {
  std::string open_msg_id;
  std::string open_conversation_id;
  bool operator==(const DingtalkThinkingMessage&) const = default;
};

// How to answer in one DingTalk chat (a registered chat, or the chat a thinking reaction went to).
struct DingtalkReplyContext {
  DingtalkCardTarget target;
  std::string client_id;      // the app key
  std::string client_secret;  // the app secret
  std::string robot_code;
  std::optional<DingtalkThinkingMessage> thinking;  // none for the greeting
  bool operator==(const DingtalkReplyContext&) const = default;
};

struct DingtalkCredentials {
  std::string client_id;
  std::string client_secret;
  std::string robot_code;
  bool operator==(const DingtalkCredentials&) const = default;
};

// The AI card that shows one turn's reply.
struct ActiveCard {
  std::string content;  // the reply so far
  std::string client_id;
  std::string client_secret;
  std::string run_id;
  std::optional<std::string> card_id;  // the instance's outTrackId; none when no instance exists
  bool streaming_started = false;
};

// A turn whose card has an update task running; `pending` while new text waits to be pushed.
struct StreamFlags {
  bool pending = false;
};

using CardMap = AsyncLocked<std::map<std::string, ActiveCard>>;
using StreamFlagMap = AsyncLocked<std::map<std::string, StreamFlags>>;

struct ReplyManager {
  std::shared_ptr<CardMap> cards = std::make_shared<CardMap>();
  std::shared_ptr<AsyncLocked<std::map<std::string, DingtalkReplyContext>>> contexts =
      std::make_shared<AsyncLocked<std::map<std::string, DingtalkReplyContext>>>();
  std::shared_ptr<AsyncLocked<std::optional<DingtalkCredentials>>> credentials =
      std::make_shared<AsyncLocked<std::optional<DingtalkCredentials>>>();
  std::shared_ptr<StreamFlagMap> stream_flags = std::make_shared<StreamFlagMap>();
  std::shared_ptr<AsyncLocked<std::map<std::string, std::uint32_t>>> card_sequences =
      std::make_shared<AsyncLocked<std::map<std::string, std::uint32_t>>>();
  std::shared_ptr<AsyncLocked<std::map<std::string, std::string>>> session_texts =
      std::make_shared<AsyncLocked<std::map<std::string, std::string>>>();
  std::shared_ptr<AsyncLocked<std::map<std::string, DingtalkReplyContext>>> thinking_records =
      std::make_shared<AsyncLocked<std::map<std::string, DingtalkReplyContext>>>();
  // By turn key: the text of a turn's deltas whose card DingTalk did not make (down, refused for now); the
  // card a later delta makes starts with it, so that it shows the whole answer and not its tail.
  std::shared_ptr<AsyncLocked<std::map<std::string, std::string>>> uncarded_texts =
      std::make_shared<AsyncLocked<std::map<std::string, std::string>>>();
  // The sessions whose chat DingTalk refuses the robot in (it was removed from the group): nothing sent
  // there is shown, so nobody waits for what failed to go there. A card the chat takes again lifts it.
  std::shared_ptr<AsyncLocked<std::set<std::string>>> refusing_sessions =
      std::make_shared<AsyncLocked<std::set<std::string>>>();
  // The sessions whose last card finish DingTalk answered with a refusal (rather than no answer at all):
  // taken by the connector to tell the two apart.
  std::shared_ptr<AsyncLocked<std::set<std::string>>> finish_refused =
      std::make_shared<AsyncLocked<std::set<std::string>>>();
  // The sessions whose turn's card was closed as failed (DingTalk took the close): the turn's own failure
  // marker finds the chat told. A session with neither a card nor this is told through its webhook.
  std::shared_ptr<AsyncLocked<std::set<std::string>>> failed_in_card =
      std::make_shared<AsyncLocked<std::set<std::string>>>();
  TokenOverrideSlot token_override = std::make_shared<TokenOverride>();
  // Sends plain text to the session's chat (the running channel's session webhook); whether it went.
  // What a prompt falls back to when its turn has no card. Set by the running channel, else empty.
  std::function<async::Task<bool>(std::string session_id, std::string text)> send_text;
  // Puts a delivery record of what goes to the session's chat on file with the messages it is for, before
  // the caller goes on: the card of their turn (its key the card's outTrackId), the streaming of its text
  // (an edit), its end (a finish with the text it ends with). Set by the running channel, else empty: a
  // manager of no channel (the greeting's) keeps nothing.
  std::function<async::Task<void>(std::string session_id, shared::DeliveryRecord record)> note_delivery;
  // What the card updates wait on (tests drive it by hand).
  std::shared_ptr<async::Clock> clock;
};

// Empty maps, no credentials, an empty override slot; `clock` defaults to the system clock.
std::shared_ptr<ReplyManager> new_reply_manager(std::shared_ptr<async::Clock> clock = nullptr);

std::string dingtalk_turn_key(std::string_view session_id, std::string_view run_id);

async::Task<void> set_reply_credentials(std::shared_ptr<ReplyManager> manager,
                                        DingtalkCredentials credentials);
// The channel stop: every map emptied and the credentials dropped, one lock at a time; the override stays.
async::Task<void> clear_reply_manager(std::shared_ptr<ReplyManager> manager);
async::Task<void> register_reply_context(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                         DingtalkReplyContext context);
// Notes whether the session's chat refuses the robot, after DingTalk answered a card for it.
async::Task<void> note_chat_refuses(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                    bool refuses);
async::Task<bool> chat_refuses(std::shared_ptr<ReplyManager> manager, std::string session_id);
// Whether DingTalk refused the session's last card finish (cleared by the asking).
async::Task<bool> take_finish_refused(std::shared_ptr<ReplyManager> manager, std::string session_id);
// Whether the session's last card was closed as failed since its last card was stored (cleared by the
// asking).
async::Task<bool> take_failed_in_card(std::shared_ptr<ReplyManager> manager, std::string session_id);
// Through the manager's note_delivery, when it has one.
async::Task<void> note_card_delivery(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                     shared::DeliveryRecord record);
// The session's context (lock, copy, unlock), or none.
async::Task<std::optional<DingtalkReplyContext>> reply_context(std::shared_ptr<ReplyManager> manager,
                                                               std::string session_id);
// Sends `text` as a one-off card to the session's registered chat.
// Whether the card reached the chat (false: no credentials cached, or the platform refused it).
async::Task<bool> send_feedback_card_task(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                          std::string text);

// "card_run_" + the first 32 hex digits of SHA-256(session "\0" run [ "\0" sequence, from sequence 1 on ]).
std::string build_card_id(std::string_view session_id, std::string_view run_id, std::uint32_t sequence);
// Whether a card of this run is stored under the turn's key.
async::Task<bool> has_bound_card(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                 std::string run_id);
// Whether any turn of the session has a card stored (one a reply of the session would go to).
async::Task<bool> has_session_card(std::shared_ptr<ReplyManager> manager, std::string session_id);
// The card of a turn of `run_id` just delivered to the context's chat.
ActiveCard delivered_card(const DingtalkReplyContext& context, std::string run_id, std::string card_id,
                          bool streaming_started);
async::Task<void> store_active_card(std::shared_ptr<ReplyManager> manager, std::string turn_key,
                                    ActiveCard card);
// The first turn key of the session in the map (the caller holds the cards lock).
std::optional<std::string> find_session_card_key(const std::map<std::string, ActiveCard>& cards,
                                                 std::string_view session_id);
async::Task<void> record_dingtalk_thinking(std::shared_ptr<ReplyManager> manager, std::string turn_key,
                                           DingtalkReplyContext context);
// Takes the turn's thinking reaction down (the record is removed first, so a failure is not retried).
async::Task<void> dingtalk_recall_thinking(std::shared_ptr<ReplyManager> manager, std::string session_id,
                                           std::string run_id);

}  // namespace tarvo::connector::im::dingtalk
