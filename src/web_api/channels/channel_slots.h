#pragma once
// The application state's slice of IM channels: per platform the running connector (an optional shared
// handle under an asynchronous lock, locked only to copy or swap the handle), and the set of sessions whose
// IM turn runs now, with the sender whose message started each (a group chat's approvals are that
// sender's). Reached with channel_slots(state).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async_mutex.h"
#include "common/async/notify.h"
#include "common/async/task_fwd.h"
#include "common/async/task_handle.h"
#include "common/result.h"
#include "connector/im/shared/channel_hydrate.h"
#include "connector/im/shared/im_connector.h"
#include "connector/im/shared/im_platform_list.h"
#include "runtime/pending/pending_chat_request.h"

namespace tarvo::web_api {

struct WebApiState;

struct ConnectorSlot {
  async::AsyncMutex mutex;
  std::shared_ptr<connector::im::shared::ImConnector> connector;  // guarded by `mutex`; none while stopped
};

// Sessions with an IM turn under way, each with the sender id of the message that started it (empty when
// the message had none).
struct RunningImTurns {
  async::AsyncMutex mutex;
  std::map<std::string, std::string> sessions;  // guarded by `mutex`
  // The connector each session's turn runs on (none for a notice that holds the session); guarded by `mutex`.
  std::map<std::string, const void*> connectors;
  // Told each time a runner leaves a session, for a message that waits for the runner to be gone.
  async::Notify left;
};

// The queue items each session's running IM turn answers, so that what the turn shows in its chat (a
// streamed preview) is noted on them for a restart to finish. Held for the turn by ImTurnItemsHold.
struct ImTurnItems {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> sessions;  // guarded by `mutex`
  std::vector<std::string> of(const std::string& session_id);
};
class ImTurnItemsHold {
 public:
  ImTurnItemsHold(std::shared_ptr<ImTurnItems> items, std::string session_id, std::vector<std::string> ids);
  ~ImTurnItemsHold();
  ImTurnItemsHold(const ImTurnItemsHold&) = delete;
  ImTurnItemsHold& operator=(const ImTurnItemsHold&) = delete;
  // Before the turn's end: nothing streamed after this (a channel started again finishing the stream's
  // tail) is noted on the items any more.
  void release();

 private:
  std::shared_ptr<ImTurnItems> items_;
  std::string session_id_;
  bool released_ = false;
};
// The ids of the queue items a request answers (its batch's, else its own message's).
std::vector<std::string> im_turn_item_ids(const runtime::pending::PendingChatRequest& request);

// The thinking indicators of a platform's IM turn (a typing reaction, a thinking card) and the card the
// answer streams into, where the platform has one. Made by the platform's turn hooks; none shows nothing.
class ImTurnIndicators {
 public:
  virtual ~ImTurnIndicators() = default;
  // Whether the turn's AI card was created and delivered.
  virtual async::Task<bool> prepare_card(runtime::pending::PendingChatRequest request) = 0;
  virtual async::Task<void> show(runtime::pending::PendingChatRequest request) = 0;
  virtual async::Task<void> clear(runtime::pending::PendingChatRequest request) = 0;
};

// Sends a notice as the platform's feedback card instead of a plain text; false when it cannot (its
// channel does not run), so the notice goes as a text.
class ImFeedbackCards {
 public:
  virtual ~ImFeedbackCards() = default;
  virtual async::Task<bool> send_feedback_card(std::string session_id, std::string text) = 0;
};

// A running channel's shared handle (none while stopped), locked only to copy or swap it.
template <class T>
struct LockedHandleSlot {
  async::AsyncMutex mutex;
  std::shared_ptr<T> handle;  // guarded by `mutex`
};

// Sessions whose final answer a connector delivers itself (it streamed it): owned by the connector.
struct ReplySuppressionSet {
  std::mutex mutex;
  std::set<std::string> sessions;  // guarded by `mutex`
  // Sessions whose streamed reply the connector has begun and not yet ended (delivered or failed): the
  // turn's item leaves the file only once it has.
  std::set<std::string> streaming;  // guarded by `mutex`
  // Sessions whose stream ended without the chat having its end (the platform refused the finishing step):
  // the turn's item stays on file, for the next start to tell.
  std::set<std::string> refused;  // guarded by `mutex`
  // Notes on file, the moment the platform took a stream's end, that the session's items in flight have
  // their outcome in the chat: a stop before the turn settles them must not tell that chat again, over the
  // answer it shows. Set where the set is made (reply_suppression_set); unset, nothing is noted.
  std::function<async::Task<void>(std::string session_id)> note_reached;
  // What each stream still streaming has carried into the chat so far, for note_answer; none once a piece
  // of it was not taken (the chat lacks it, so the whole answer is not there to stand for the turn).
  std::map<std::string, std::optional<std::string>> text;  // guarded by `mutex`
  // The forwarding (its channel's handle) that began each stream still streaming, and the streams another
  // channel's forwarding went on with after a switch: those show the chat only their tail.
  std::map<std::string, const void*> began_by;  // guarded by `mutex`
  std::set<std::string> tail_only;              // guarded by `mutex`
  // The channel (its forwarding's handle) whose card a running turn answers in, claimed before the turn's
  // first event: a stream of that turn is that channel's from its start, whichever forwarding sees it first.
  std::map<std::string, const void*> claimed_by;  // guarded by `mutex`
  // Puts on file, just before the platform is asked to finish a stream, the whole answer it carried (the
  // text of the finish's delivery record, note_in_flight_im_finish): a stop
  // before the turn settles then finishes the card with it again rather than tell the chat to send again.
  // Set where the set is made; unset, nothing is noted.
  std::function<async::Task<void>(std::string session_id, std::string text)> note_answer;
};
// A streamed reply begins (or goes on): the session's answer is the connector's, and it has not ended.
// `by`: the forwarding that carries the delta (its channel's handle); one other than the stream's first
// marks the stream as showing only its tail, whose end is then no outcome of the turn. False for such a
// tail (or when the set could not be read): the chat's reply of it is not this forwarding's to make.
bool begin_suppressed_stream(ReplySuppressionSet& set, const std::string& session_id,
                             const void* by = nullptr);
// A turn's claim on its session's next stream, held from `claim` until `release` (or its end): the turn's
// part holds one for the channel its answer streams on (the turn made its card there), so that another
// channel's forwarding, started under the turn before any text streamed, sees only what is not its own to
// show. A lock that cannot be taken changes nothing.
class SuppressedStreamClaim {
 public:
  SuppressedStreamClaim() = default;
  SuppressedStreamClaim(const SuppressedStreamClaim&) = delete;
  SuppressedStreamClaim& operator=(const SuppressedStreamClaim&) = delete;
  ~SuppressedStreamClaim() { release(); }
  // Releases any earlier claim first; a set or a `by` that is none claims nothing.
  void claim(std::shared_ptr<ReplySuppressionSet> set, std::string session_id, const void* by);
  void release();

 private:
  std::shared_ptr<ReplySuppressionSet> set_;
  std::string session_id_;
  const void* by_ = nullptr;
};
// The platform was given the stream's next `delta`; `taken`: it took it.
void suppressed_stream_carried(ReplySuppressionSet& set, const std::string& session_id,
                               std::string_view delta, bool taken);
// Before the platform is asked to finish a stream still streaming: its answer noted (note_answer).
async::Task<void> note_suppressed_stream_answer(std::shared_ptr<ReplySuppressionSet> set,
                                                std::string session_id);
// The turn that owned the session's stream is over: whatever its stream left in the set (a stream its
// channel's forwarding was stopped in the middle of ending, a refusal, a tail mark) goes with it, so the
// session's next turn streams as its own from its first text.
void forget_suppressed_stream(ReplySuppressionSet& set, const std::string& session_id);
// It ended; `reached`: the chat has its end (the finishing step, or the failure notice in its place, was
// taken by the platform). An end of a stream that is not streaming (ended already) changes nothing.
void end_suppressed_stream(ReplySuppressionSet& set, const std::string& session_id, bool reached);
// Whether the session's stream began on a forwarding other than `by` (its channel was started again under
// it): the channel that runs now holds only its tail.
bool suppressed_stream_began_elsewhere(ReplySuppressionSet& set, const std::string& session_id,
                                       const void* by);
// The same, with the outcome noted on file first when the chat has the end of a stream still streaming.
async::Task<void> end_suppressed_stream_noted(std::shared_ptr<ReplySuppressionSet> set,
                                              std::string session_id, bool reached);

// The IM turns the inbound roads spawn (one task per message): the server's stop ends and awaits those
// still running, so that none goes on under a state or runtime that is going away. What such a turn left
// undelivered stays on file for the next start, as after a crash.
class ImTurnTasks {
 public:
  // Starts `task` and keeps its handle; handles of ended tasks are dropped as new ones come.
  void spawn(async::Executor executor, async::Task<void> task);
  // Aborts every task still running and waits for each to end; later spawns are refused (not started).
  async::Task<void> stop();

 private:
  std::mutex mutex_;
  std::vector<async::TaskHandle> tasks_;  // guarded by mutex_
  bool stopped_ = false;                  // guarded by mutex_
};

// What one platform keeps beyond these slots (its reply manager, its own turns' busy set) is a slice of
// its own (feature_slice(), in its folder).
struct ChannelSlots {
  std::map<runtime::events::ImPlatform, std::shared_ptr<ConnectorSlot>> connectors =
      connector::im::shared::per_im_platform<std::shared_ptr<ConnectorSlot>>(
          [] { return std::make_shared<ConnectorSlot>(); });
  std::shared_ptr<RunningImTurns> running_im_turns = std::make_shared<RunningImTurns>();
  std::shared_ptr<ImTurnTasks> turn_tasks = std::make_shared<ImTurnTasks>();
  std::shared_ptr<ImTurnItems> im_turn_items = std::make_shared<ImTurnItems>();
  // Per platform, how many answers (notices, failure texts) wait for their platform to take sends again
  // (ImAnswerWaiting); the channel's status shows it.
  std::map<runtime::events::ImPlatform, std::shared_ptr<std::atomic<int>>> answers_waiting =
      connector::im::shared::per_im_platform<std::shared_ptr<std::atomic<int>>>(
          [] { return std::make_shared<std::atomic<int>>(0); });
  // Per platform, made on first use by the platform's turn hooks (im_turn_indicators(),
  // im_feedback_cards()); none for a platform without them.
  std::mutex made_mutex;
  std::map<runtime::events::ImPlatform, std::shared_ptr<ImTurnIndicators>> indicators =
      connector::im::shared::per_im_platform<std::shared_ptr<ImTurnIndicators>>();  // guarded by `made_mutex`
  std::map<runtime::events::ImPlatform, std::shared_ptr<ImFeedbackCards>> feedback_cards =
      connector::im::shared::per_im_platform<std::shared_ptr<ImFeedbackCards>>();  // guarded by `made_mutex`
  // The sets of the connectors that deliver their turns' answers themselves, given to those turns.
  std::map<runtime::events::ImPlatform, std::shared_ptr<ReplySuppressionSet>> suppression =
      connector::im::shared::per_im_platform<std::shared_ptr<ReplySuppressionSet>>();
  // Per platform, the chats the front end lists; rebuilt when the platform's channel starts.
  std::map<runtime::events::ImPlatform, std::shared_ptr<connector::im::shared::ChannelConversationList>>
      conversations = connector::im::shared::per_im_platform<
          std::shared_ptr<connector::im::shared::ChannelConversationList>>(
          [] { return std::make_shared<connector::im::shared::ChannelConversationList>(); });

  ConnectorSlot& slot(runtime::events::ImPlatform platform) const;
};

ChannelSlots& channel_slots(const WebApiState& state);

// The platform's reply suppression set, made when it has none yet (by the channel's start), its
// `note_reached` marking the session's items in flight on file as having their outcome in the chat.
// How many answers of the platform wait for it to take sends again (ChannelSlots::answers_waiting).
int im_answers_waiting(const WebApiState& state, runtime::events::ImPlatform platform);

std::shared_ptr<ReplySuppressionSet> reply_suppression_set(const std::shared_ptr<WebApiState>& state,
                                                           runtime::events::ImPlatform platform);

// The running connector of the platform (lock, copy, unlock), or none.
async::Task<std::shared_ptr<connector::im::shared::ImConnector>> running_connector(
    std::shared_ptr<WebApiState> state, runtime::events::ImPlatform platform);
// The channel start's rebuild of the platform's chat list from its sessions.json (the signed-in user's
// store, else the state's default one); on failure the list stays as it was. `active_robot`: the bot
// identity the connector now runs under.
async::Task<Status> hydrate_platform_conversations(std::shared_ptr<WebApiState> state,
                                                   runtime::events::ImPlatform platform,
                                                   std::optional<std::string> active_robot);

// Puts `connector` (or none) into the platform's slot and gives back what was there.
async::Task<std::shared_ptr<connector::im::shared::ImConnector>> swap_running_connector(
    std::shared_ptr<WebApiState> state, runtime::events::ImPlatform platform,
    std::shared_ptr<connector::im::shared::ImConnector> connector);

}  // namespace tarvo::web_api
