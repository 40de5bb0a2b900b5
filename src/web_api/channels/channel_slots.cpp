/*
 * Holds the shared state of the IM channels and the operations on it: the connector slots, the
 * tasks of running turns, the queue items they answer and the bookkeeping of replies streamed into
 * a chat. A stream is optionally claimed for a channel, begun with its first delta, extended as
 * pieces are carried, has its answer noted before the finish, and is then ended with a verdict;
 * forgetting it clears what is left for the next turn. The state under std::mutex is locked for
 * short steps and released before a co_await, while connector handles sit behind an asynchronous
 * mutex.
 */
#include "web_api/channels/channel_slots.h"

#include <optional>
#include <system_error>

#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "connector/im/shared/delivery_ledger.h"
#include "connector/im/shared/session_router.h"
#include "runtime/pending/pending_queue.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/api_core.h"
#include "web_api/channels/im_turns.h"
#include "web_api/runs/run_slots.h"

namespace tarvo::web_api {

// Returns a copy, so the caller can use the ids after the lock is gone. A session without a
// running turn gives an empty vector.
std::vector<std::string> ImTurnItems::of(const std::string& session_id) {
  std::lock_guard lock(mutex);
  auto it = sessions.find(session_id);
  return it == sessions.end() ? std::vector<std::string>{} : it->second;
}

// `items` must not be null. The body uses the members because the parameters they were built from
// have already been moved from.
ImTurnItemsHold::ImTurnItemsHold(std::shared_ptr<ImTurnItems> items, std::string session_id,
                                 std::vector<std::string> ids)
    : items_(std::move(items)), session_id_(std::move(session_id)) {
  std::lock_guard lock(items_->mutex);
  // Replaces whatever the session had. The release erases by session alone, so a session may have
  // only one hold at a time, or the earlier one's end would drop the later one's ids.
  items_->sessions[session_id_] = std::move(ids);
}

ImTurnItemsHold::~ImTurnItemsHold() { release(); }

// The flag makes the destructor do nothing after an early release; a second erase could remove the
// ids that the session's next turn has put there since.
void ImTurnItemsHold::release() {
  if (released_) return;
  released_ = true;
  std::lock_guard lock(items_->mutex);
  items_->sessions.erase(session_id_);
}

// The result is never empty: a batch of items a and b gives [a, b], while no batch, or one with no
// items, gives the request's own message id.
std::vector<std::string> im_turn_item_ids(const runtime::pending::PendingChatRequest& request) {
  std::vector<std::string> ids;
  if (request.queued_batch)
    for (const auto& item : *request.queued_batch) ids.push_back(item.id);
  if (ids.empty()) ids.push_back(request.message_id);
  return ids;
}

// Throws std::out_of_range for a platform that has no slot. The method is const yet gives a
// mutable slot, because the map holds pointers to the slots.
ConnectorSlot& ChannelSlots::slot(runtime::events::ImPlatform platform) const {
  return *connectors.at(platform);
}

ChannelSlots& channel_slots(const WebApiState& state) { return feature_slice<ChannelSlots>(state); }

// The stopped check and the push share one lock with stop(), so a task is either in the list that
// stop() takes or not started at all. Finished handles are dropped here, which keeps the list from
// growing with every message.
void ImTurnTasks::spawn(async::Executor executor, async::Task<void> task) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  std::erase_if(tasks_, [](const async::TaskHandle& h) { return h.is_finished(); });
  tasks_.push_back(async::spawn(std::move(executor), std::move(task)));
}

async::Task<void> ImTurnTasks::stop() {
  std::vector<async::TaskHandle> running;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // Takes the handles out so that the joins below run without the lock: a std::mutex must not
    // stay locked across a co_await, which may resume on another thread.
    running.swap(tasks_);
  }
  // Every task is aborted before the first join, so they wind down side by side and not one after
  // another.
  for (const auto& task : running) task.abort();
  for (const auto& task : running) (void)co_await task.join();  // an aborted turn ends with the abort's error
}

bool begin_suppressed_stream(ReplySuppressionSet& set, const std::string& session_id, const void* by) {
  try {
    std::lock_guard lock(set.mutex);
    set.sessions.insert(session_id);
    // The insertion tells a stream's first delta from a later one: only the first sets who began
    // it and starts an empty text.
    if (set.streaming.insert(session_id).second) {
      set.text[session_id] = std::string();
      set.tail_only.erase(session_id);
      // A turn whose card was made on another channel began there, text or not: this one holds no card of it.
      auto claim = set.claimed_by.find(session_id);
      // A claim outranks the caller. With a claim by A and the first delta from B, the stream
      // counts as begun by A, B is marked as showing only the tail, and the call returns false.
      // Without a claim the caller itself is the first.
      const void* first = claim != set.claimed_by.end() && claim->second ? claim->second : by;
      set.began_by[session_id] = first;
      if (by && first != by) {
        set.tail_only.insert(session_id);
        set.text[session_id].reset();
      }
    } else if (auto first = set.began_by.find(session_id);
               by && first != set.began_by.end() && first->second && first->second != by) {
      // The channel was started again under the stream: the chat's card holds only what comes now.
      set.tail_only.insert(session_id);
      // From here the text is none, so note_suppressed_stream_answer will not put a partial answer
      // on file as the whole one.
      set.text[session_id].reset();
    }
    // A new delta voids the verdict of an earlier stream of this session; the end of this one
    // gives its own.
    set.refused.erase(session_id);
    // The tail mark belongs to the session and not to the caller, so once set, each forwarding
    // gets false until the stream is ended or forgotten.
    return !set.tail_only.contains(session_id);
  } catch (const std::system_error&) {
    // A lock that cannot be taken leaves the set as it was; the turn's end then sends the answer itself.
    return false;
  }
}

// A lock that cannot be taken changes nothing.
void SuppressedStreamClaim::claim(std::shared_ptr<ReplySuppressionSet> set, std::string session_id,
                                  const void* by) {
  release();
  if (!set || !by) return;
  try {
    std::lock_guard lock(set->mutex);
    set->claimed_by[session_id] = by;
  } catch (const std::system_error&) {
  }
  // The members are set last because the entry above still needs the set and the session id, which
  // are moved from here.
  set_ = std::move(set);
  session_id_ = std::move(session_id);
  by_ = by;
}

void SuppressedStreamClaim::release() {
  if (!set_) return;
  try {
    std::lock_guard lock(set_->mutex);
    // Erases the entry only while it still carries this claim's channel: if another claim has
    // since put B in place of A, releasing A leaves B's entry alone.
    if (auto claim = set_->claimed_by.find(session_id_); claim != set_->claimed_by.end() && claim->second == by_)
      set_->claimed_by.erase(claim);
  } catch (const std::system_error&) {
  }
  // Leaves the object without a set, so a second release, such as the destructor's, returns at
  // once and a new claim can be made.
  set_.reset();
}

bool suppressed_stream_began_elsewhere(ReplySuppressionSet& set, const std::string& session_id,
                                       const void* by) {
  try {
    std::lock_guard lock(set.mutex);
    if (!set.streaming.contains(session_id)) return false;
    // A tail mark answers true whatever `by` is, even null; without the mark a null `by` gives
    // false, since there is nothing to compare.
    if (set.tail_only.contains(session_id)) return true;
    auto first = set.began_by.find(session_id);
    return by && first != set.began_by.end() && first->second && first->second != by;
  } catch (const std::system_error&) {
    return false;
  }
}

void suppressed_stream_carried(ReplySuppressionSet& set, const std::string& session_id,
                               std::string_view delta, bool taken) {
  try {
    std::lock_guard lock(set.mutex);
    auto it = set.text.find(session_id);
    // Does nothing for a stream that is not running or whose text is already lost. If "Hel" is
    // taken and "lo" is refused, the text becomes none, and a later piece that is taken does not
    // bring it back.
    if (it == set.text.end() || !set.streaming.contains(session_id) || !it->second) return;
    if (taken)
      it->second->append(delta);
    else
      it->second.reset();
  } catch (const std::system_error&) {
  }
}

// Clears every trace of the stream except `claimed_by`, which is left to the SuppressedStreamClaim
// that made the entry. Unlike an end, it also removes the session from `sessions` and gives no
// verdict.
void forget_suppressed_stream(ReplySuppressionSet& set, const std::string& session_id) {
  try {
    std::lock_guard lock(set.mutex);
    set.sessions.erase(session_id);
    set.streaming.erase(session_id);
    set.refused.erase(session_id);
    set.text.erase(session_id);
    set.began_by.erase(session_id);
    set.tail_only.erase(session_id);
  } catch (const std::system_error&) {
  }
}

void end_suppressed_stream(ReplySuppressionSet& set, const std::string& session_id, bool reached) {
  try {
    std::lock_guard lock(set.mutex);
    // Only the first end of a stream gives its verdict: a failed run ends it twice (its error, then its
    // done), and the second must not take back a refusal of the first.
    if (set.streaming.erase(session_id) == 0) return;
    // `sessions` is not touched here, so after its stream has ended the session still counts as
    // one whose answer the connector delivers.
    set.text.erase(session_id);
    set.began_by.erase(session_id);
    // A stream another channel went on with ended with its tail only: the chat lacks the answer.
    if (set.tail_only.erase(session_id) != 0) reached = false;
    if (reached)
      set.refused.erase(session_id);
    else
      set.refused.insert(session_id);
  } catch (const std::system_error&) {
    // The turn's end waits its bound and keeps the item on file: told at the next start.
  }
}

// Takes the shared pointer and the id by value because both must outlive the await on the note.
async::Task<void> end_suppressed_stream_noted(std::shared_ptr<ReplySuppressionSet> set,
                                              std::string session_id, bool reached) {
  bool streaming = false;
  if (reached && set->note_reached) {
    try {
      std::lock_guard lock(set->mutex);
      // A stream that shows only its tail is not noted, since its end is no outcome of the turn.
      // The flag is worked out under the lock and used after it is released.
      streaming = set->streaming.contains(session_id) && !set->tail_only.contains(session_id);
    } catch (const std::system_error&) {
    }
  }
  // Noted before the end is recorded: while the note is being written the stream still counts as
  // streaming, so whoever waits for its end waits for the note too.
  if (streaming) co_await set->note_reached(session_id);
  end_suppressed_stream(*set, session_id, reached);
}

async::Task<void> note_suppressed_stream_answer(std::shared_ptr<ReplySuppressionSet> set,
                                                std::string session_id) {
  if (!set->note_answer) co_return;
  std::optional<std::string> text;
  try {
    std::lock_guard lock(set->mutex);
    // Only a running stream with a whole, non-empty text qualifies. The text is copied, not moved,
    // because the stream goes on until it is ended, and the note is awaited after the lock is
    // released.
    if (set->streaming.contains(session_id))
      if (auto it = set->text.find(session_id); it != set->text.end() && it->second && !it->second->empty())
        text = *it->second;
  } catch (const std::system_error&) {
  }
  if (text) co_await set->note_answer(std::move(session_id), std::move(*text));
}

int im_answers_waiting(const WebApiState& state, runtime::events::ImPlatform platform) {
  return channel_slots(state).answers_waiting.at(platform)->load();
}

// Makes the set once per platform and gives the same one afterwards, so a channel started again
// shares the stream bookkeeping with turns that began before it.
std::shared_ptr<ReplySuppressionSet> reply_suppression_set(const std::shared_ptr<WebApiState>& state,
                                                           runtime::events::ImPlatform platform) {
  auto& set = channel_slots(*state).suppression.at(platform);
  if (!set) {
    set = std::make_shared<ReplySuppressionSet>();
    // The stream's finish the platform took is the message's outcome in its chat: on its record.
    set->note_reached = [weak = std::weak_ptr<WebApiState>(state)](std::string session_id) {
      const connector::im::shared::DeliveryRecord finished{connector::im::shared::DeliveryKind::Finish, {}, {},
                                                           connector::im::shared::DeliveryState::Taken, {}};
      return note_in_flight_im_metadata(weak, std::move(session_id),
                                        connector::im::shared::delivery_note_key(finished.kind),
                                        connector::im::shared::delivery_json(finished));
    };
    set->note_answer = [weak = std::weak_ptr<WebApiState>(state)](std::string session_id, std::string text) {
      return note_in_flight_im_finish(weak, std::move(session_id), std::move(text));
    };
  }
  return set;
}

async::Task<std::shared_ptr<connector::im::shared::ImConnector>> running_connector(
    std::shared_ptr<WebApiState> state, runtime::events::ImPlatform platform) {
  ConnectorSlot& slot = channel_slots(*state).slot(platform);
  auto guard = co_await slot.mutex.lock();
  // The handle is copied out before the guard unlocks, so the connector stays alive for the caller
  // even if it is swapped out of the slot right after.
  co_return slot.connector;
}

async::Task<Status> hydrate_platform_conversations(std::shared_ptr<WebApiState> state,
                                                   runtime::events::ImPlatform platform,
                                                   std::optional<std::string> active_robot) {
  // The channels folder and the store of one account, taken once: a sign-in meanwhile never lists one account's
  // chats from the other's folder.
  std::shared_ptr<const storage::AccountHandle> account =
      core(*state).user_storage ? core(*state).user_storage->account_handle() : nullptr;
  auto context = im_channels_context(*state);
  if (!context) co_return fail(context.error().message);
  // Overrides the folder before the sessions path is built from it below, so that path and the
  // store come from the same account handle.
  if (account) context->channels_dir = account->user_root() / "channels";
  std::shared_ptr<storage::file_store::FileStore> store = account ? account->file_store() : nullptr;
  // The root store serves when there is no account or the account has no store; with neither, the
  // rebuild fails before the list is touched.
  if (!store) store = core(*state).boot.root_store;
  if (!store) co_return fail("conversation store unavailable");
  auto list = channel_slots(*state).conversations.at(platform);
  // Captures the list and the store as shared handles by value, so both live as long as the
  // blocking rebuild needs them.
  auto rebuild = [list, platform,
                  sessions = connector::im::shared::im_sessions_path(context->channels_dir, platform), store,
                  active_robot] {
    return connector::im::shared::hydrate_channel_state(*list, platform, sessions, *store, active_robot);
  };
  Status rebuilt = co_await async::run_blocking(std::move(rebuild));
  co_return rebuilt;
}

async::Task<std::shared_ptr<connector::im::shared::ImConnector>> swap_running_connector(
    std::shared_ptr<WebApiState> state, runtime::events::ImPlatform platform,
    std::shared_ptr<connector::im::shared::ImConnector> connector) {
  ConnectorSlot& slot = channel_slots(*state).slot(platform);
  // Worked out before the swap, after which `connector` holds the slot's former content. Starting
  // X in an empty slot returns none and wakes the queue; stopping passes none, returns X and wakes
  // nothing.
  const bool installed = connector != nullptr;
  {
    auto guard = co_await slot.mutex.lock();
    std::swap(slot.connector, connector);
  }
  // Messages restored at start may have spent their retries waiting for this connector: they go now.
  if (installed && run_slots(*state).pending_queue)
    run_slots(*state).pending_queue->kick_all_pending_sessions();
  // The former connector is handed back without being stopped here; that is left to the caller.
  co_return connector;
}

}  // namespace tarvo::web_api
