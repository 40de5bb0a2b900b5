#pragma once
// The process-wide store of background tasks (background shell commands and background sub-agents) and
// the queue of task notifications that the agent runtime hands to the parent conversation's next turn.
// Every store operation takes the store's lock for itself alone; callers never hold it across steps.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancellation/cancellation.h"

namespace tarvo::runtime::agent {

enum class AsyncTaskStatus : std::uint8_t { Running, Backgrounded, Completed, Failed, Killed };

// The names messages show ("Running", …, "Killed").
std::string_view async_task_status_name(AsyncTaskStatus status);
bool is_terminal_status(AsyncTaskStatus status);

enum class BackgroundTaskType : std::uint8_t { LocalAgent, LocalBash };

// "local_agent" / "local_bash".
std::string_view background_task_type_text(BackgroundTaskType type);
// Exactly "local_agent", "local_bash" or its alias "local_shell"; letter case and blanks count.
std::optional<BackgroundTaskType> parse_task_type(std::string_view text);

struct AsyncTaskRecord {
  std::string task_id;
  std::filesystem::path transcript_path;
  std::optional<std::string> description;
  std::optional<std::string> conversation_id;
  CancellationHandle cancellation;
  AsyncTaskStatus status = AsyncTaskStatus::Running;
};

class AsyncTaskStore {
 public:
  // Records the type and inserts the record, replacing one with the same id.
  void upsert(AsyncTaskRecord record, BackgroundTaskType type);
  // A copy sharing the record's cancellation handle.
  std::optional<AsyncTaskRecord> get(std::string_view task_id) const;
  // The type index's entry; local_agent for a registered task without one; none for an unknown id.
  std::optional<BackgroundTaskType> get_type(std::string_view task_id) const;
  // Sets the status whatever it is; nothing for an unknown id.
  void set_status(std::string_view task_id, AsyncTaskStatus status);

  enum class Transition : std::uint8_t { Applied, AlreadyTerminal, Missing };
  // Sets `status` only while the record is still Running or Backgrounded, in one step with that test, so
  // a stop and a natural end cannot both claim the task. On AlreadyTerminal, `current` gets the status.
  Transition set_status_if_running(std::string_view task_id, AsyncTaskStatus status,
                                   AsyncTaskStatus* current = nullptr);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, AsyncTaskRecord, std::less<>> records_;
  std::map<std::string, BackgroundTaskType, std::less<>> types_;
};

struct TaskNotification {
  std::string task_id;
  std::string text;
  std::string conversation_id;
  std::optional<std::string> parent_run_id;
};

class TaskNotificationQueue {
 public:
  void enqueue(std::string task_id, std::string text, std::string conversation_id,
               std::optional<std::string> parent_run_id);
  // Takes every queued notification, oldest first.
  std::vector<TaskNotification> drain();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<TaskNotification> queue_;
};

// Told when a background task is registered and when its registration is released; one ended call comes
// for every started call.
class RunningTaskTracker {
 public:
  virtual ~RunningTaskTracker() = default;
  virtual void task_started(const std::string& conversation_id, const std::string& task_id) = 0;
  virtual void task_ended(const std::string& conversation_id, const std::string& task_id) = 0;
};

}  // namespace tarvo::runtime::agent
