#pragma once
// PendingQueueManager: one queue per session (conversation) of the user messages that arrived while the
// session was busy. It decides whether a message starts a turn at once or waits, mirrors every queue in the
// session's pending.json, announces each change on the event bus, and once the session is free again
// drains the queue through the installed dispatcher in batches, retrying failed batches with back-off.
//
//   auto queue = PendingQueueManager::create(registry, bus, directory, executor);
//   co_await queue->set_pending_dispatcher(dispatcher);
//   Status restored = co_await queue->restore_pending_queue();
//   auto outcome = co_await queue->enqueue_pending_item(session_id, item);
//
// The pending mutex is a blocking lock held only for look-ups, appends and copies, never across a wait;
// it may be held while the run registry's lock is taken, never the other way round. A poisoned pending
// mutex is not recovered: the operation ends by throwing PendingMutexPoisoned ("pending mutex poisoned").
// Each session has one file writer, so writes of one pending.json never overlap and the latest queue is
// written last.
//
// An accepted message is on file before its caller hears of it: enqueue answers only once pending.json
// holds the item, also when it hands the item back to be started at once. A handed-back or drained item
// stays on file ("in flight") until its run settles it with settle_pending_items; its turn stores the user
// message under an id derived from the item's id, so the restore at start drops an item that was stored
// and runs one that was not. A purged session (its conversation deleted) takes nothing more and its
// writer never re-creates the folder, until the store installs the conversation again (the sync bringing
// it back).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <tl/expected.hpp>

#include "common/async/clock.h"
#include "common/async/oneshot_sender.h"
#include "common/async/poison_mutex.h"
#include "common/async/rw_lock.h"
#include "common/async/task_handle.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/pending/pending_file.h"
#include "runtime/events/event_bus.h"
#include "runtime/pending/pending_chat_request.h"
#include "runtime/pending/pending_dispatcher.h"
#include "runtime/events/pending_item.h"
#include "runtime/pending/pending_session_directory.h"
#include "runtime/run/run_registry.h"

namespace tarvo::runtime::pending {

inline constexpr std::chrono::milliseconds kPendingSettleDelay{1200};
inline constexpr std::chrono::seconds kPendingDrainedRetention{600};
inline constexpr std::chrono::seconds kPendingRetryBaseDelay{1};
inline constexpr std::size_t kPendingQueueCapacity = 50;
inline constexpr std::uint32_t kPendingMaxRetries = 3;
inline constexpr const char* kPendingMutexPoisonedText = "pending mutex poisoned";
// The run id of every pending event's envelope.
inline constexpr const char* kPendingEventRunId = "pending";
// What the run handler answers when the session's run waits for the user's confirmation.
inline constexpr const char* kAwaitingConfirmationText = "当前操作正在等待你的确认，请先完成确认";
// The prefix of the run handler's answer to an EnqueueError.
inline constexpr const char* kCannotQueuePrefix = "消息无法排队: ";

class PendingMutexPoisoned : public std::runtime_error {
 public:
  PendingMutexPoisoned() : std::runtime_error(kPendingMutexPoisonedText) {}
};

namespace enqueue_outcome {
// Appended; the whole queue after the append.
struct Queued {
  std::vector<events::PendingItem> snapshot;
  bool operator==(const Queued&) const = default;
};
// The session's run waits for a human answer; nothing was queued. The run's reason, while it still waits.
struct AwaitingConfirmation {
  std::optional<std::string> text;
  bool operator==(const AwaitingConfirmation&) const = default;
};
// Idle session, empty queue: nothing was queued and the caller starts this request itself, then hands
// the session back with release_pending_session when it could not start or has finished.
struct DispatchNow {
  PendingChatRequest request;
  bool operator==(const DispatchNow&) const = default;
};
}  // namespace enqueue_outcome
using EnqueueOutcome =
    std::variant<enqueue_outcome::Queued, enqueue_outcome::AwaitingConfirmation, enqueue_outcome::DispatchNow>;

namespace enqueue_error {
struct QueueFull {
  std::size_t limit = kPendingQueueCapacity;
  bool operator==(const QueueFull&) const = default;
};
struct SessionArchived {
  bool operator==(const SessionArchived&) const = default;
};
// The conversation was deleted in this process: nothing of it may be written again.
struct SessionDeleted {
  bool operator==(const SessionDeleted&) const = default;
};
// Whether the conversation is archived could not be read: `reason` is what failed.
struct LookupFailed {
  std::string reason;
  bool operator==(const LookupFailed&) const = default;
};
}  // namespace enqueue_error
using EnqueueError = std::variant<enqueue_error::QueueFull, enqueue_error::SessionArchived,
                                  enqueue_error::SessionDeleted, enqueue_error::LookupFailed>;
using EnqueueResult = tl::expected<EnqueueOutcome, EnqueueError>;

// "QueueFull { limit: 50 }", "SessionArchived", "SessionDeleted", or for a failed lookup
// "无法确认对话是否已归档：" and what failed: the text the run handler shows after kCannotQueuePrefix.
std::string enqueue_error_debug_text(const EnqueueError& error);

// "1s", "2s", "1.2s", "250ms": the duration as the retry log line writes it.
std::string duration_debug_text(std::chrono::nanoseconds d);

// The sessions of a conversations folder whose pending.json holds items of the current schema, in listing
// order. A missing folder gives none; a folder that cannot be listed fails. Unreadable, corrupt and
// foreign-schema files are logged and skipped, and left as they are. Blocking.
struct LoadedPendingSession {
  std::string session_id;
  std::vector<events::PendingItem> items;
  // The platform ids of the messages settled lately, kept with the file.
  std::vector<SettledClientMessage> settled_clients;
};
Result<std::vector<LoadedPendingSession>> load_pending_files(const std::filesystem::path& root);

// The sessions whose queue the start restores: those the directory's marks name (an emptied or missing file
// drops its mark), or, for a store without marks or a home from before them, every folder of the store
// (emptied files dropped and the marks laid). Blocking.
Result<std::vector<LoadedPendingSession>> load_pending_sessions(const PendingSessionDirectory& directory);

class PendingQueueManager : public std::enable_shared_from_this<PendingQueueManager> {
 public:
  // Drains are spawned on `executor`; delays and drain times come from `clock`, which must outlive the
  // manager and its drain tasks.
  static std::shared_ptr<PendingQueueManager> create(std::shared_ptr<run::RuntimeRunRegistry> registry, events::EventBus bus,
                                                     std::shared_ptr<PendingSessionDirectory> directory,
                                                     async::Executor executor,
                                                     async::Clock& clock = async::system_clock());
  PendingQueueManager(const PendingQueueManager&) = delete;
  PendingQueueManager& operator=(const PendingQueueManager&) = delete;

  // Refuses an archived session (or nobody signed in) before anything else; answers a suspended run with
  // AwaitingConfirmation; queues while busy (at most 50); hands an idle, empty session back as DispatchNow.
  async::Task<EnqueueResult> enqueue_pending_item(std::string session_id, events::PendingItem item);
  // Removes every item with `item_id`; false, with no write and no event, when there was none.
  async::Task<bool> remove_pending_item(std::string session_id, std::string item_id);
  // A copy of the queue, oldest first; empty for an unknown session.
  std::vector<events::PendingItem> pending_items_snapshot(const std::string& session_id);
  // The items handed out to be run whose run has not settled them yet, oldest first.
  std::vector<events::PendingItem> in_flight_items(const std::string& session_id);
  // The item as the queue holds it now (in flight, parked or answered), with what was noted on it since it
  // was handed out; none once it has left.
  std::optional<events::PendingItem> item_held(const std::string& session_id, const std::string& item_id);
  // Whether a message with this platform id is queued, in flight, kept on file, or was settled in the last ten minutes:
  // a platform that delivers it again (its acknowledgement was lost with a stop) is not answered twice.
  bool knows_client_message(const std::string& session_id, const std::string& client_message_id);

  // Notes what the running turn of these in-flight (or parked, or answered) items showed in its chat (a streamed preview's message
  // id) in their message metadata under `key`, and waits until pending.json holds it, so that a restart
  // can finish what the lost turn left; false when none of them is in flight any more.
  async::Task<bool> note_in_flight_metadata(std::string session_id, std::vector<std::string> item_ids,
                                            std::string key, nlohmann::json value);
  // The run of these items has stored them (or ended): they leave pending.json.
  void settle_pending_items(const std::string& session_id, std::vector<std::string> item_ids);
  // The same, answering once pending.json no longer holds them: for a chat's turn whose outcome the
  // platform has just accepted, so that a crash right after cannot tell the chat a second time.
  async::Task<void> settle_pending_items_on_file(std::string session_id, std::vector<std::string> item_ids);
  // In-flight items whose outcome could not be delivered: they stay on file (the next start tells their
  // sender) but no longer hold back the session's queue.
  async::Task<void> park_pending_items(std::string session_id, std::vector<std::string> item_ids);
  // An item answered without a run (its chat is told the conversation is busy), queued or just handed out:
  // out of the queue's way at once (never drained, holding nothing back) but on file, so that a stop before
  // the answer went runs it at the next start. False when it is neither queued nor handed out (a drain took
  // it: it runs and is answered). `handed_out`: the item was handed to the caller to run (DispatchNow), not
  // queued; an item a drain handed out with a batch is never taken.
  async::Task<bool> park_answered_item(std::string session_id, std::string item_id, bool handed_out);
  // Once the platform took their answer (or, for a platform asked at the next start whether it holds it,
  // just before it goes): noted on file as having their outcome sent (kPendingOutcomeSentKey), so that a
  // stop then neither runs them nor answers them again at the next start. `sent` false takes
  // the note back (the platform took nothing; a retry notes it again), the items staying answered.
  async::Task<void> note_answered_items_sent(std::string session_id, std::vector<std::string> item_ids,
                                             bool sent = true);
  // The answer of such items is in the chat: they leave pending.json, answering once the file no longer holds
  // them.
  async::Task<void> settle_answered_items_on_file(std::string session_id, std::vector<std::string> item_ids);
  // Their answer could not be sent: no longer noted as sent, they stay on file for the next start to run.
  async::Task<void> unsend_answered_items(std::string session_id, std::vector<std::string> item_ids);
  // Items handed out to be run that could not start (the session was still held by the turn in front of
  // them): they go back to the head of the queue, stay on file, and are drained after the settle delay.
  async::Task<void> return_to_queue(std::string session_id, std::vector<events::PendingItem> items);
  // The conversation is deleted: drops its queue and in-flight items, stops its drain, removes its
  // pending.json and waits until no write of it is under way; later enqueues are refused and no writer
  // touches the folder again.
  async::Task<void> purge_pending_session(std::string session_id);
  bool is_purged(const std::string& session_id);
  // A delete that failed after the purge: the session takes messages again (what was purged stays gone).
  void reopen_pending_session(const std::string& session_id);

  // The caller of a DispatchNow gives the session back; waiting items are drained at once.
  void release_pending_session(const std::string& session_id);
  // Resets the retry count and drains now, or after the settle delay (a turn just ended).
  void kick_pending_session(const std::string& session_id);
  void kick_pending_session_after_settle(const std::string& session_id);
  // Kicks every session with queued items.
  void kick_all_pending_sessions();
  void reset_pending_retry_count(const std::string& session_id);
  // (Re)starts the session's one drain task after `delay`, aborting the one before; nothing when the queue
  // is empty.
  void schedule_pending_drain(std::string session_id, async::Duration delay);

  async::Task<void> set_pending_dispatcher(std::shared_ptr<PendingDispatcher> dispatcher);
  // For the server's stop: aborts every drain (as a newer scheduling would; queued items stay queued and
  // on file), schedules none afterwards, and awaits the drains and the file writers, so nothing of the
  // manager still runs on the executor.
  async::Task<void> stop();
  // Puts the items of every pending.json back behind what was queued since start and kicks each session
  // that has items. Writes no file and emits no event itself.
  async::Task<Status> restore_pending_queue();
  // Told, at the restore, of every item whose turn had stored its message but was cut off by the stop
  // before it settled (the previous run of the program ended mid-turn): the restore does not run it again,
  // so whoever sent it can be told it failed. The item stays on file, in flight, until the listener settles
  // it (once the sender has been told), so that a stop during the telling leaves it for the next start.
  using InterruptedListener = std::function<void(const std::string& session_id, const events::PendingItem& item)>;
  void set_interrupted_listener(InterruptedListener listener);
  // The metadata of an item read back at the restore as this version keeps it (what an earlier version
  // noted beside it, put on the records that replace those notes); none keeps it as read. Applied to every
  // item the restore reads, before it is told or run; the file holds the new form from its next write.
  using MetadataUpgrade = std::function<std::optional<nlohmann::json>(const events::PendingItem& item)>;
  void set_restored_metadata_upgrade(MetadataUpgrade upgrade);
  // Whether an item is answered in a batch of its own.
  using PendingAloneRule = std::function<bool(const events::PendingItem&)>;
  // Which items a drain answers in a turn of their own, never batched with the items beside them (their
  // answer can only go to the one message it was addressed through). None: every compatible run batches.
  void set_answered_alone(PendingAloneRule rule);

  // For checks: the session's consecutive failed dispatches (0 for a session with nothing kept), and
  // whether its file writer has nothing left.
  std::optional<std::uint32_t> pending_retry_count(const std::string& session_id);
  bool pending_writes_idle(const std::string& session_id);
  // For checks: the sessions the manager keeps state for. A settled session with nothing queued, in
  // flight, draining or being written is not kept; a purged one is, so that it stays refused.
  std::size_t tracked_sessions();

 private:
  struct WriteDone {
    Status status;
  };
  struct SessionState {
    std::vector<events::PendingItem> items;
    // Handed out to be run and kept on file until their run settles them. While a chat's message is there,
    // the turn in front has not delivered its outcome: nothing more is handed out for the session.
    std::vector<events::PendingItem> in_flight;
    // Kept on file for the next start, their outcome undelivered; holding nothing back.
    std::vector<events::PendingItem> parked;
    // Answered without a run, on file until the answer is in the chat; holding nothing back.
    std::vector<events::PendingItem> answered;
    // Ids of the items put back from pending.json at start and not drained since.
    std::set<std::string> restored_ids;
    bool purged = false;
    // How often the store had installed the conversation again after a deletion when it was purged: a
    // higher count later means the sync brought it back (its edit won over the deletion).
    std::uint64_t purged_at_reinstall = 0;
    std::deque<std::pair<std::string, async::Clock::MonoTime>> recently_drained;
    // The platform ids of the items settled lately, with when.
    std::deque<std::pair<std::string, async::Clock::MonoTime>> recently_settled_clients;
    std::optional<async::TaskHandle> drain_task;
    std::uint64_t drain_generation = 0;
    std::uint32_t retry_count = 0;
    bool dispatching = false;
    // A drain has taken items and is still starting their batches: nothing is handed out beside it.
    bool draining = false;
    // The file writer: a write is due when requested > started; waiters learn the outcome of the first
    // write that started at or after their request.
    std::uint64_t writes_requested = 0;
    std::uint64_t writes_started = 0;
    bool writer_running = false;
    const char* write_failure_log = nullptr;
    std::vector<std::pair<std::uint64_t, async::OneshotSender<WriteDone>>> write_waiters;
  };
  using States = std::map<std::string, SessionState>;

  PendingQueueManager(std::shared_ptr<run::RuntimeRunRegistry> registry, events::EventBus bus,
                      std::shared_ptr<PendingSessionDirectory> directory, async::Executor executor,
                      async::Clock& clock);

  async::PoisonMutex<States>::Guard lock_states();
  // Under the lock: forgets the session's state when it holds nothing a later call would miss, so a
  // process that served many conversations keeps nothing for the finished ones.
  void forget_if_settled(States& states, States::iterator it);
  bool session_busy(const std::string& session_id);
  // Under the lock: takes the items with these ids out of the in-flight list, noting their platform ids;
  // whether any was there.
  bool take_in_flight(SessionState& state, const std::vector<std::string>& item_ids);
  // After items left the in-flight list: what waits behind them drains (outside the lock).
  void drain_after_settle(const std::string& session_id);
  // Under the lock: asks the session's writer for a write of the queue as it will then stand.
  void request_write(const std::string& session_id, SessionState& state, const char* failure_log);
  async::Task<Status> write_and_wait(std::string session_id);
  // Under the lock: a write of the queue as it will then stand, and the receiver of its outcome.
  async::OneshotReceiver<WriteDone> request_write_waited(const std::string& session_id, SessionState& state,
                                                         const char* failure_log);
  // Under the lock, `change` alters the session's record and says whether it did: the write that needs, or
  // none when the session is unknown or nothing changed.
  std::optional<async::OneshotReceiver<WriteDone>> change_on_file(
      const std::string& session_id, const char* failure_log,
      const std::function<bool(SessionState&)>& change);
  // Awaits a write asked for with request_write_waited; a failure is logged, the queue in memory stays.
  static async::Task<void> await_write(async::OneshotReceiver<WriteDone> done, std::string session_id);
  static async::Task<void> run_writer(std::shared_ptr<PendingQueueManager> self, std::string session_id);
  async::Task<void> emit(std::string session_id, events::RuntimeEvent event, const char* failure_log);
  static async::Task<void> drain_pending_session(std::weak_ptr<PendingQueueManager> weak, std::string session_id,
                                                 async::Duration delay, std::uint64_t generation,
                                                 async::Clock* clock, CancelToken token);
  async::Task<void> drain_taken(std::string session_id, std::vector<events::PendingItem> taken,
                                std::shared_ptr<PendingDispatcher> dispatcher);
  // The end of a drain's batches: the session may be handed out again, and what arrived meanwhile drains.
  void end_draining(const std::string& session_id, bool drain_next);

  std::shared_ptr<run::RuntimeRunRegistry> registry_;
  events::EventBus bus_;
  std::shared_ptr<PendingSessionDirectory> directory_;
  async::Executor executor_;
  async::Clock* clock_;
  async::PoisonMutex<States> states_;
  // The file writers started, for stop(); finished ones are pruned. Drains are the states' drain_task.
  std::mutex background_mutex_;
  bool stopped_ = false;  // guarded by background_mutex_
  std::vector<async::TaskHandle> writers_;
  std::mutex listener_mutex_;
  InterruptedListener interrupted_listener_;  // guarded by listener_mutex_
  PendingAloneRule answered_alone_;           // guarded by listener_mutex_
  MetadataUpgrade metadata_upgrade_;          // guarded by listener_mutex_
  async::RwLock dispatcher_lock_;
  std::shared_ptr<PendingDispatcher> dispatcher_;
};

}  // namespace tarvo::runtime::pending
