#pragma once
// The detached tasks of an account's agent workers (teammates and background sub-agents), so that the
// host's stop can end them: once stopped, no worker starts any more, every live one is cancelled the way
// TeammateStop cancels a teammate (so each runs its own clean-up) and the stop waits until all have ended.
//
//   Status started = tasks->start(ex, cancel, [args]() mutable { return run_worker(std::move(args)); });
//   co_await tasks->stop();  // nothing of a worker runs after this
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "common/async/spawn.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/cancellation/cancellation.h"

namespace tarvo::runtime::agent {

inline constexpr const char* kAgentWorkersStoppedText = "agent runtime stopped: no new agent can start";

class AgentWorkerTasks {
 public:
  // Starts `make_task` (a callable giving the worker's task, kept alive with it) unless stop() has begun,
  // which refuses with kAgentWorkersStoppedText and starts nothing. `cancel` is what stop() cancels.
  template <class F>
  Status start(async::Executor ex, cancellation::CancellationHandle cancel, F make_task) {
    std::lock_guard lock(mutex_);
    if (stopped_) return fail(kAgentWorkersStoppedText);
    std::erase_if(workers_, [](const Worker& w) { return w.task.is_finished(); });
    // Spawned under the lock so a concurrent stop() either refuses it or sees it.
    workers_.push_back(Worker{std::move(cancel), async::spawn(std::move(ex), std::move(make_task))});
    return {};
  }

  // Refuses later starts, cancels every live worker and waits for all of them to end; a second call
  // waits for the same ones.
  async::Task<void> stop();

  bool stopped() const;
  // Workers started and not yet ended.
  std::size_t running() const;

 private:
  struct Worker {
    cancellation::CancellationHandle cancel;
    async::TaskHandle task;
  };
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<Worker> workers_;
};

}  // namespace tarvo::runtime::agent
