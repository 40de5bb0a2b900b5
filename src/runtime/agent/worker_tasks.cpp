/*
 * Shuts the worker list down in two phases: under the mutex it closes the door to start() and
 * copies the list, then it cancels and joins that copy with the mutex free.
 */
#include "runtime/agent/worker_tasks.h"

#include <algorithm>

#include "common/async/task.h"

namespace tarvo::runtime::agent {

async::Task<void> AgentWorkerTasks::stop() {
  std::vector<Worker> live;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    live = workers_;  // kept in the list until they have ended, so running() stays true meanwhile
  }
  for (const Worker& w : live)
    if (w.cancel) cancellation::cancel_handle_with_reason(w.cancel, cancellation::CancellationReason::UserCancelled);
  // Joining with the mutex free lets running() and stopped() answer while stop() waits.
  for (const Worker& w : live) (void)co_await w.task.join();
  std::lock_guard lock(mutex_);
  std::erase_if(workers_, [](const Worker& w) { return w.task.is_finished(); });
}

bool AgentWorkerTasks::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::size_t AgentWorkerTasks::running() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.task.is_finished(); }));
}

}  // namespace tarvo::runtime::agent
