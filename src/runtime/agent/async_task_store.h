#pragma once
// The store of background tasks (background shell commands and background sub-agents) and the queue of
// task notifications that the agent runtime hands to the owning conversation's next turn. Both are shared
// by every session of one account's services. Every operation takes its lock for itself alone, only for
// map work; a lock left poisoned by a failed holder makes every later operation throw PoisonedLockError.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/poison_mutex.h"
#include "runtime/cancellation/cancellation.h"

namespace tarvo::runtime::agent {

// A lock found poisoned: a programming error, carrying the lock's fixed text.
struct PoisonedLockError : std::logic_error {
  using std::logic_error::logic_error;
};

inline constexpr const char* kAsyncTaskStorePoisonedText = "async_task_store: lock poisoned";
inline constexpr const char* kNotificationQueuePoisonedText = "notification queue poisoned";

// Below Completed the task is live; the numbers are what callers and messages compare.
enum class AsyncTaskStatus : std::uint8_t {
  Running = 0,
  Backgrounded = 1,
  Completed = 2,
  Failed = 3,
  Killed = 4
};

// The names messages show ("Running", …, "Killed").
std::string_view async_task_status_name(AsyncTaskStatus status);
bool is_terminal_status(AsyncTaskStatus status);

enum class BackgroundTaskType : std::uint8_t { LocalAgent = 0, LocalBash = 1 };

// "local_agent" / "local_bash".
std::string_view background_task_type_text(BackgroundTaskType type);
// Exactly "local_agent", "local_bash" or its alias "local_shell"; letter case and blanks count.
std::optional<BackgroundTaskType> parse_task_type(std::string_view text);

struct AsyncTaskRecord {
  std::string task_id;
  std::filesystem::path transcript_path;  // the task's output or JSON-lines transcript
  std::optional<std::string> description;
  std::optional<std::string> conversation_id;  // the owning session
  cancellation::CancellationHandle cancellation;             // triggering it stops the task
  AsyncTaskStatus status = AsyncTaskStatus::Running;
};

// What registration reads of a sub-agent launch: its short description and the instance name messages
// can be routed by.
struct AsyncTaskLaunch {
  std::string description;
  std::optional<std::string> name;
};

class AsyncTaskStore {
 public:
  // Records the type and inserts the record, replacing one with the same id (and its type).
  void upsert(AsyncTaskRecord record, BackgroundTaskType type);
  // A background sub-agent: a Running local_agent record; with a name, the name's alias moves to this
  // task id in the same lock hold, so no reader sees the name without its task.
  void register_async_task(const AsyncTaskLaunch& launch, const std::string& task_id,
                           const std::filesystem::path& transcript_path, cancellation::CancellationHandle handle,
                           std::string session_id);
  // A copy sharing the record's cancellation handle.
  std::optional<AsyncTaskRecord> get(std::string_view task_id) const;
  // The type index's entry; local_agent for a registered task without one; none for an unknown id.
  std::optional<BackgroundTaskType> get_type(std::string_view task_id) const;
  // The task id registered under an agent name, if any.
  std::optional<std::string> task_id_by_name(std::string_view name) const;
  // Sets the status whatever it is, a final one included (keeping a final status is the caller's check);
  // nothing for an unknown id.
  void set_status(std::string_view task_id, AsyncTaskStatus status);

  enum class Transition : std::uint8_t { Applied, AlreadyTerminal, Missing };
  // Sets `status` only while the record is still Running or Backgrounded, in one step with that test, so
  // a stop and a natural end cannot both claim the task. On AlreadyTerminal, `current` gets the status.
  Transition set_status_if_running(std::string_view task_id, AsyncTaskStatus status,
                                   AsyncTaskStatus* current = nullptr);

  // Marks the lock broken, as a holder failing inside it would.
  void poison() { state_.poison(); }

 private:
  struct State {
    std::map<std::string, std::string, std::less<>> names;
    std::map<std::string, AsyncTaskRecord, std::less<>> records;
    std::map<std::string, BackgroundTaskType, std::less<>> types;
  };
  async::PoisonMutex<State>::Guard lock() const;

  mutable async::PoisonMutex<State> state_;
};

struct TaskNotification {
  std::string task_id;
  std::string text;
  std::string conversation_id;  // the session whose lead must see it
  std::optional<std::string> parent_run_id;
  // Empty when queued; the id of the user message that holds it once a turn stored it (then it is durable
  // and never delivered again).
  std::optional<std::string> persisted_message_id;
};

class TaskNotificationQueue {
 public:
  using WakeHook = std::function<void(std::string session_id)>;

  // Appends, releases the lock, then calls the wake hook (when installed) with the session id: the hook
  // sees the notification already queued and may enqueue or count itself.
  void enqueue(std::string task_id, std::string text, std::string conversation_id,
               std::optional<std::string> parent_run_id);
  // Installs the hook once; a later call is ignored and returns false.
  bool set_wake_hook(WakeHook hook);
  bool has_wake_hook() const;

  // Takes every queued notification, oldest first.
  std::vector<TaskNotification> drain();
  // Takes the session's notifications, oldest first, leaving the others queued in their order.
  std::vector<TaskNotification> take_session(std::string_view session_id);
  // Puts `entries` before everything queued now, keeping their order: a failed turn hands back what it
  // took, ahead of what arrived meanwhile.
  void requeue_front(std::vector<TaskNotification> entries);
  // The session's queued notifications (byte-exact comparison).
  std::size_t count_session(std::string_view session_id) const;
  std::size_t size() const;

  void poison() { queue_.poison(); }

 private:
  async::PoisonMutex<std::vector<TaskNotification>>::Guard lock() const;

  mutable async::PoisonMutex<std::vector<TaskNotification>> queue_;
  mutable std::mutex hook_mutex_;
  std::shared_ptr<const WakeHook> hook_;
};

// The operations under the names the tools and workers use.
inline void upsert_async_task(AsyncTaskStore& store, AsyncTaskRecord record, BackgroundTaskType type) {
  store.upsert(std::move(record), type);
}
inline std::optional<AsyncTaskRecord> get_async_task(const AsyncTaskStore& store, std::string_view task_id) {
  return store.get(task_id);
}
inline std::optional<BackgroundTaskType> get_async_task_type(const AsyncTaskStore& store,
                                                             std::string_view task_id) {
  return store.get_type(task_id);
}
inline void register_async_task(AsyncTaskStore& store, const AsyncTaskLaunch& launch,
                                const std::string& task_id, const std::filesystem::path& transcript_path,
                                cancellation::CancellationHandle handle, std::string session_id) {
  store.register_async_task(launch, task_id, transcript_path, std::move(handle), std::move(session_id));
}
inline void set_async_task_status(AsyncTaskStore& store, std::string_view task_id, AsyncTaskStatus status) {
  store.set_status(task_id, status);
}
inline void enqueue_task_notification(TaskNotificationQueue& queue, std::string task_id, std::string message,
                                      std::string session_id, std::optional<std::string> extra) {
  queue.enqueue(std::move(task_id), std::move(message), std::move(session_id), std::move(extra));
}
inline std::size_t count_session_task_notifications(const TaskNotificationQueue& queue,
                                                    std::string_view session_id) {
  return queue.count_session(session_id);
}

// Told when a background task is registered and when its registration is released; one ended call comes
// for every started call.
class RunningTaskTracker {
 public:
  virtual ~RunningTaskTracker() = default;
  virtual void task_started(const std::string& conversation_id, const std::string& task_id) = 0;
  virtual void task_ended(const std::string& conversation_id, const std::string& task_id) = 0;
};

}  // namespace tarvo::runtime::agent
