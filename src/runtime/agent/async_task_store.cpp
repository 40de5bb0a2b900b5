#include "runtime/agent/async_task_store.h"

namespace tarvo::runtime::agent {

std::string_view async_task_status_name(AsyncTaskStatus status) {
  switch (status) {
    case AsyncTaskStatus::Running: return "Running";
    case AsyncTaskStatus::Backgrounded: return "Backgrounded";
    case AsyncTaskStatus::Completed: return "Completed";
    case AsyncTaskStatus::Failed: return "Failed";
    case AsyncTaskStatus::Killed: return "Killed";
  }
  return "Failed";
}

bool is_terminal_status(AsyncTaskStatus status) {
  return status != AsyncTaskStatus::Running && status != AsyncTaskStatus::Backgrounded;
}

std::string_view background_task_type_text(BackgroundTaskType type) {
  return type == BackgroundTaskType::LocalBash ? "local_bash" : "local_agent";
}

std::optional<BackgroundTaskType> parse_task_type(std::string_view text) {
  if (text == "local_agent") return BackgroundTaskType::LocalAgent;
  if (text == "local_bash" || text == "local_shell") return BackgroundTaskType::LocalBash;
  return std::nullopt;
}

void AsyncTaskStore::upsert(AsyncTaskRecord record, BackgroundTaskType type) {
  std::lock_guard lock(mutex_);
  types_.insert_or_assign(record.task_id, type);
  std::string id = record.task_id;
  records_.insert_or_assign(std::move(id), std::move(record));
}

std::optional<AsyncTaskRecord> AsyncTaskStore::get(std::string_view task_id) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(task_id);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::optional<BackgroundTaskType> AsyncTaskStore::get_type(std::string_view task_id) const {
  std::lock_guard lock(mutex_);
  if (auto it = types_.find(task_id); it != types_.end()) return it->second;
  if (records_.find(task_id) != records_.end()) return BackgroundTaskType::LocalAgent;
  return std::nullopt;
}

void AsyncTaskStore::set_status(std::string_view task_id, AsyncTaskStatus status) {
  std::lock_guard lock(mutex_);
  if (auto it = records_.find(task_id); it != records_.end()) it->second.status = status;
}

AsyncTaskStore::Transition AsyncTaskStore::set_status_if_running(std::string_view task_id,
                                                                 AsyncTaskStatus status,
                                                                 AsyncTaskStatus* current) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(task_id);
  if (it == records_.end()) return Transition::Missing;
  if (is_terminal_status(it->second.status)) {
    if (current != nullptr) *current = it->second.status;
    return Transition::AlreadyTerminal;
  }
  it->second.status = status;
  return Transition::Applied;
}

void TaskNotificationQueue::enqueue(std::string task_id, std::string text, std::string conversation_id,
                                    std::optional<std::string> parent_run_id) {
  std::lock_guard lock(mutex_);
  queue_.push_back(
      TaskNotification{std::move(task_id), std::move(text), std::move(conversation_id), std::move(parent_run_id)});
}

std::vector<TaskNotification> TaskNotificationQueue::drain() {
  std::lock_guard lock(mutex_);
  std::vector<TaskNotification> out;
  out.swap(queue_);
  return out;
}

std::size_t TaskNotificationQueue::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace tarvo::runtime::agent
