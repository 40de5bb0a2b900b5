#pragma once
// Wakes an idle conversation whose session has queued task notifications: after a short delay it starts
// a run whose message is the resume marker, retries with back-off while the conversation is busy, folds
// repeated requests for one session into one pending wake, and hands over to the run's end (the release),
// which clears the session's wake or schedules the next one. One controller serves the server; every
// installation on the current services' queue opens a new generation, and work of an older generation
// ends at its next check. Waits are timers and signals only.
//
// Lock order: the entries' mutex, then the queue's (counting); the queue calls its hook after unlocking.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/async/async_mutex.h"
#include "common/async/clock.h"
#include "common/async/task_handle.h"
#include "common/async/notify.h"
#include "common/async/task.h"

namespace tarvo::runtime::agent {

class TaskNotificationQueue;

enum class WakeDispatchOutcome { Busy, Dispatched, PermanentFailure };
enum class WakeState { scheduled, dispatching, running };
// "scheduled", "dispatching", "running".
std::string_view wake_state_name(WakeState state);

// What the spawn function hands back: the run id and the dispatch, which starts the run only when awaited.
struct WakeSpawn {
  std::string run_id;
  async::Task<WakeDispatchOutcome> dispatch;
};
using WakeSpawnFn = std::function<WakeSpawn(std::uint64_t generation, std::string session_id)>;

// One outcome of the wake for a session: the event name and, for "wake_coalesced" only, the state of the
// entry it folded into.
using WakeDiagnosticSink =
    std::function<void(const std::string& session_id, std::string_view event, std::optional<WakeState> kind)>;
// The default sink: "agent.task_notification_wake" with payload {"event", "kind"} in metrics.jsonl of the
// registered data home.
void log_wake_diagnostic(const std::string& session_id, std::string_view event,
                         std::optional<WakeState> kind);

struct WakeEntry {
  std::optional<std::string> run_id;  // the dispatched run; empty while scheduled
  std::shared_ptr<async::Notify> notify;
  std::uint64_t generation = 0;
  std::uint32_t attempts = 0;  // busy refusals, saturating
  bool released_during_dispatch = false;
  WakeState state = WakeState::scheduled;
};
WakeEntry new_wake_entry(std::uint64_t generation);

// 400 ms before the first try; then min(200 ms * 2^min(attempts - 1, 10), 2000 ms).
std::chrono::milliseconds wake_delay(std::uint32_t attempts);
std::uint32_t saturating_increment(std::uint32_t attempts);

class TaskNotificationWake : public std::enable_shared_from_this<TaskNotificationWake> {
 public:
  struct Options {
    async::Clock* clock = nullptr;   // the system clock when none
    WakeDiagnosticSink diagnostics;  // log_wake_diagnostic when empty
  };
  // Wake tasks and requests run detached on `executor`.
  static std::shared_ptr<TaskNotificationWake> create(async::Executor executor, Options options);

  // Binds the controller to `queue` with the next generation, empties the entries and sets the queue's
  // wake hook (once per queue; a queue that has one keeps it). The hook holds the controller, and the
  // queue and `app_state` weakly: a request whose either is gone ends silently. Returns the generation.
  async::Task<std::uint64_t> install(std::shared_ptr<TaskNotificationQueue> queue,
                                     std::weak_ptr<const void> app_state);
  // Fills the spawn slot once; false when it was already filled.
  bool set_spawn_fn(WakeSpawnFn fn);

  // Whether the binding holds `queue` (alive, the same object), and the binding's generation.
  std::pair<bool, std::uint64_t> is_current_wake_binding(
      const std::shared_ptr<TaskNotificationQueue>& queue) const;

  async::Task<void> request_task_notification_wake(std::weak_ptr<TaskNotificationQueue> queue,
                                                   std::weak_ptr<const void> app_state,
                                                   std::uint64_t generation, std::string session_id);
  // The end of a run started while the binding was current at `generation`.
  async::Task<void> release_task_notification_wake(std::uint64_t generation, std::string session_id,
                                                   std::string run_id,
                                                   std::shared_ptr<TaskNotificationQueue> queue);
  void spawn_wake_task(std::uint64_t generation, std::string session_id,
                       std::shared_ptr<TaskNotificationQueue> queue);
  async::Task<void> run_wake_task(std::uint64_t generation, std::string session_id,
                                  std::shared_ptr<TaskNotificationQueue> queue);

  // A copy of the session's entry (for inspection).
  async::Task<std::optional<WakeEntry>> entry(std::string session_id);

  // Ends the controller for good, for the server's stop: drops the binding and the entries, wakes every
  // waiting wake task to see that, and awaits every task it started (a dispatch in flight ends first).
  // Requests and releases afterwards do nothing.
  async::Task<void> stop();

 private:
  TaskNotificationWake(async::Executor executor, Options options);
  void record(const std::string& session_id, std::string_view event,
              std::optional<WakeState> kind = std::nullopt);
  std::shared_ptr<const WakeSpawnFn> spawn_fn() const;

  async::Executor executor_;
  async::Clock* clock_;
  WakeDiagnosticSink diagnostics_;

  mutable std::shared_mutex binding_mutex_;
  std::uint64_t binding_generation_ = 0;
  std::weak_ptr<TaskNotificationQueue> binding_queue_;

  async::AsyncMutex entries_mutex_;
  std::map<std::string, WakeEntry> entries_;

  mutable std::mutex spawn_mutex_;
  std::shared_ptr<const WakeSpawnFn> spawn_fn_;

  std::atomic<std::uint64_t> next_generation_{0};

  // The wake tasks and requests started, so that stop() can await them; finished ones are pruned.
  void track(async::TaskHandle task);
  std::mutex tasks_mutex_;
  bool stopped_ = false;  // guarded by tasks_mutex_
  std::vector<async::TaskHandle> tasks_;
};

}  // namespace tarvo::runtime::agent
