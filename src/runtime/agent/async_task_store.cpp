/*
 * Tracks asynchronous tasks and queues the notifications sent to their conversations. The task
 * store keeps records, types and names in one state behind one lock, so a reader sees a
 * registration whole or not at all. The queue keeps entries in arrival order and, after each
 * enqueue, calls an optional wake hook with the conversation id; consumers then take everything or
 * one conversation's share. Both classes throw `PoisonedLockError` when their poison-aware lock
 * cannot be had.
 */
#include "runtime/agent/async_task_store.h"

namespace tarvo::runtime::agent {

std::string_view async_task_status_name(AsyncTaskStatus status) {
  switch (status) {
    case AsyncTaskStatus::Running:
      return "Running";
    case AsyncTaskStatus::Backgrounded:
      return "Backgrounded";
    case AsyncTaskStatus::Completed:
      return "Completed";
    case AsyncTaskStatus::Failed:
      return "Failed";
    case AsyncTaskStatus::Killed:
      return "Killed";
  }
  return "Failed";
}

bool is_terminal_status(AsyncTaskStatus status) {
  // Defined by exclusion: a status added to the enum counts as terminal until it is named here.
  return status != AsyncTaskStatus::Running && status != AsyncTaskStatus::Backgrounded;
}

std::string_view background_task_type_text(BackgroundTaskType type) {
  return type == BackgroundTaskType::LocalBash ? "local_bash" : "local_agent";
}

std::optional<BackgroundTaskType> parse_task_type(std::string_view text) {
  if (text == "local_agent") return BackgroundTaskType::LocalAgent;
  // Two spellings are read but one is written: "local_shell" parses to `LocalBash`, which is
  // written back as "local_bash".
  if (text == "local_bash" || text == "local_shell") return BackgroundTaskType::LocalBash;
  return std::nullopt;
}

async::PoisonMutex<AsyncTaskStore::State>::Guard AsyncTaskStore::lock() const {
  auto guard = state_.lock(kAsyncTaskStorePoisonedText);
  if (!guard) throw PoisonedLockError(kAsyncTaskStorePoisonedText);
  // The guard moves out to the caller, who holds the lock for as long as that guard lives. A
  // method holding one must not call another that locks.
  return std::move(*guard);
}

void AsyncTaskStore::upsert(AsyncTaskRecord record, BackgroundTaskType type) {
  auto s = lock();
  // The type goes in while `record.task_id` is still intact; the record is moved away two
  // statements later. Names are left untouched.
  s->types.insert_or_assign(record.task_id, type);
  std::string id = record.task_id;
  s->records.insert_or_assign(std::move(id), std::move(record));
}

void AsyncTaskStore::register_async_task(const AsyncTaskLaunch& launch, const std::string& task_id,
                                         const std::filesystem::path& transcript_path,
                                         cancellation::CancellationHandle handle, std::string session_id) {
  AsyncTaskRecord record{.task_id = task_id,
                         .transcript_path = transcript_path,
                         .description = launch.description,
                         .conversation_id = std::move(session_id),
                         .cancellation = std::move(handle),
                         .status = AsyncTaskStatus::Running};
  auto s = lock();
  // A reused name points to the newest task; the older one stays reachable by its id.
  if (launch.name) s->names.insert_or_assign(*launch.name, task_id);
  s->types.insert_or_assign(task_id, BackgroundTaskType::LocalAgent);
  s->records.insert_or_assign(task_id, std::move(record));
}

std::optional<AsyncTaskRecord> AsyncTaskStore::get(std::string_view task_id) const {
  auto s = lock();
  auto it = s->records.find(task_id);
  if (it == s->records.end()) return std::nullopt;
  return it->second;
}

std::optional<BackgroundTaskType> AsyncTaskStore::get_type(std::string_view task_id) const {
  auto s = lock();
  // The record decides whether a task exists; a type entry alone is not reported.
  if (s->records.find(task_id) == s->records.end()) return std::nullopt;
  if (auto it = s->types.find(task_id); it != s->types.end()) return it->second;
  return BackgroundTaskType::LocalAgent;
}

std::optional<std::string> AsyncTaskStore::task_id_by_name(std::string_view name) const {
  auto s = lock();
  if (auto it = s->names.find(name); it != s->names.end()) return it->second;
  return std::nullopt;
}

void AsyncTaskStore::set_status(std::string_view task_id, AsyncTaskStatus status) {
  auto s = lock();
  // Overwrites any status, terminal ones included, and ignores an unknown id. Use
  // `set_status_if_running` where a finished task must keep its outcome.
  if (auto it = s->records.find(task_id); it != s->records.end()) it->second.status = status;
}

AsyncTaskStore::Transition AsyncTaskStore::set_status_if_running(std::string_view task_id,
                                                                 AsyncTaskStatus status,
                                                                 AsyncTaskStatus* current) {
  auto s = lock();
  auto it = s->records.find(task_id);
  if (it == s->records.end()) return Transition::Missing;
  // Check and write share one lock, so of two racing finishers the first wins. If Completed lands
  // before Killed, the second call gets `AlreadyTerminal` with `*current` set to Completed. A
  // backgrounded task still counts as running here.
  if (is_terminal_status(it->second.status)) {
    if (current != nullptr) *current = it->second.status;
    return Transition::AlreadyTerminal;
  }
  it->second.status = status;
  return Transition::Applied;
}

async::PoisonMutex<std::vector<TaskNotification>>::Guard TaskNotificationQueue::lock() const {
  auto guard = queue_.lock(kNotificationQueuePoisonedText);
  if (!guard) throw PoisonedLockError(kNotificationQueuePoisonedText);
  return std::move(*guard);
}

void TaskNotificationQueue::enqueue(std::string task_id, std::string text, std::string conversation_id,
                                    std::optional<std::string> parent_run_id) {
  // Copied for the hook, because `conversation_id` is moved into the queue entry.
  std::string session = conversation_id;
  {
    auto q = lock();
    q->push_back(TaskNotification{std::move(task_id), std::move(text), std::move(conversation_id),
                                  std::move(parent_run_id), std::nullopt});
  }
  std::shared_ptr<const WakeHook> hook;
  {
    std::lock_guard lock(hook_mutex_);
    // Copying the handle keeps the hook alive once the mutex is released. It then runs with
    // neither lock held, so it may call back into this queue.
    hook = hook_;
  }
  if (hook) (*hook)(std::move(session));
}

bool TaskNotificationQueue::set_wake_hook(WakeHook hook) {
  std::lock_guard lock(hook_mutex_);
  // The first hook stays for the queue's lifetime; a later one is refused with false.
  if (hook_) return false;
  hook_ = std::make_shared<const WakeHook>(std::move(hook));
  return true;
}

bool TaskNotificationQueue::has_wake_hook() const {
  std::lock_guard lock(hook_mutex_);
  return hook_ != nullptr;
}

std::vector<TaskNotification> TaskNotificationQueue::drain() {
  auto q = lock();
  std::vector<TaskNotification> out;
  // Swapping empties the queue in one step under the lock, so no entry is lost or handed out
  // twice.
  out.swap(*q);
  return out;
}

std::vector<TaskNotification> TaskNotificationQueue::take_session(std::string_view session_id) {
  auto q = lock();
  std::vector<TaskNotification> taken, kept;
  // Order is kept on both sides: from A1, B1, A2, taking A returns A1, A2 and leaves B1.
  for (auto& n : *q) (n.conversation_id == session_id ? taken : kept).push_back(std::move(n));
  q->swap(kept);
  return taken;
}

void TaskNotificationQueue::requeue_front(std::vector<TaskNotification> entries) {
  if (entries.empty()) return;
  auto q = lock();
  // Returned entries go ahead of those that arrived meanwhile: putting back A1, A2 onto B1, A3
  // gives A1, A2, B1, A3. The wake hook is not called.
  for (auto& n : *q) entries.push_back(std::move(n));
  q->swap(entries);
}

std::size_t TaskNotificationQueue::count_session(std::string_view session_id) const {
  auto q = lock();
  std::size_t n = 0;
  for (const auto& item : *q) n += item.conversation_id == session_id ? 1 : 0;
  return n;
}

// The temporary guard lives to the end of the expression, so the size is read under the lock.
std::size_t TaskNotificationQueue::size() const { return lock()->size(); }

}  // namespace tarvo::runtime::agent
