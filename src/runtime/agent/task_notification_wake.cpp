/*
 * Runs one wake per session as a small state machine kept in entries_: scheduled, then
 * dispatching, then running. A queue hook leads to a request, which adds an entry and starts a
 * wake task; the task waits, counts the queued notifications, dispatches a run and leaves the
 * entry as running. The run's release then erases that entry or replaces it with a new wake. Since
 * every step gives up the entries' lock while it waits, each one looks the entry up again and
 * compares generation, state and run id before changing it.
 */
#include "runtime/agent/task_notification_wake.h"

#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/async/select.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "logging/logging.h"
#include "runtime/agent/async_task_store.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::agent {

namespace {
constexpr const char* kLogTarget = "app_lib::runtime::agent::task_notification_wake";
}  // namespace

std::string_view wake_state_name(WakeState state) {
  switch (state) {
    case WakeState::scheduled:
      return "scheduled";
    case WakeState::dispatching:
      return "dispatching";
    case WakeState::running:
      return "running";
  }
  // Reached just for a value outside the three enumerators, which a cast can produce.
  return "scheduled";
}

void log_wake_diagnostic(const std::string& session_id, std::string_view event,
                         std::optional<WakeState> kind) {
  nlohmann::json payload = nlohmann::json::object();
  payload["event"] = std::string(event);
  // Without a state the key is still written, as JSON null, so each payload has the same two keys.
  payload["kind"] = kind ? nlohmann::json(std::string(wake_state_name(*kind))) : nlohmann::json(nullptr);
  auto entry = logging::telemetry::diagnostic_entry_new("agent.task_notification_wake");
  entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), session_id);
  entry = logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(payload));
  logging::telemetry::record_diagnostic(storage::registered_data_home_dir(), std::move(entry));
}

// Each entry gets its own Notify, so a task still waiting on a replaced entry is not woken by
// signals meant for the new one. The other fields keep their defaults: scheduled, no run id, no
// attempts.
WakeEntry new_wake_entry(std::uint64_t generation) {
  WakeEntry e;
  e.notify = std::make_shared<async::Notify>();
  e.generation = generation;
  return e;
}

// Attempts 0, 1, 2, 3, 4 and 5 give 400, 200, 400, 800, 1600 and 2000 ms: the first retry is
// shorter than the initial wait, and from the fifth on the cap holds. Limiting the exponent to 10
// keeps the shift defined however large the count grows; the largest product is 200 * 1024 =
// 204800 ms before the cap.
std::chrono::milliseconds wake_delay(std::uint32_t attempts) {
  using std::chrono::milliseconds;
  if (attempts == 0) return milliseconds(400);
  const std::uint32_t exponent = std::min<std::uint32_t>(attempts - 1, 10);
  return std::min(milliseconds(200) * (std::int64_t{1} << exponent), milliseconds(2000));
}

// Wrapping to 0 at the maximum would make wake_delay treat a long-refused wake as a first try.
std::uint32_t saturating_increment(std::uint32_t attempts) {
  return attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
}

namespace {

// A dispatched entry matches a run only by a present, non-empty, byte-equal run id.
bool same_run(const WakeEntry& e, const std::string& run_id) {
  // Two empty ids do not match either, so a run without an id cannot claim an entry.
  return e.run_id && !e.run_id->empty() && *e.run_id == run_id;
}

}  // namespace

TaskNotificationWake::TaskNotificationWake(async::Executor executor, Options options)
    : executor_(std::move(executor)),
      clock_(options.clock ? options.clock : &async::system_clock()),
      diagnostics_(options.diagnostics ? std::move(options.diagnostics)
                                       : WakeDiagnosticSink(log_wake_diagnostic)) {}

// The constructor is private, which rules out std::make_shared here. Ownership by a shared_ptr is
// required, because install and spawn_wake_task call shared_from_this.
std::shared_ptr<TaskNotificationWake> TaskNotificationWake::create(async::Executor executor,
                                                                   Options options) {
  return std::shared_ptr<TaskNotificationWake>(
      new TaskNotificationWake(std::move(executor), std::move(options)));
}

// Several callers hold entries_mutex_ at this point, so a slow sink also delays the wakes of other
// sessions.
void TaskNotificationWake::record(const std::string& session_id, std::string_view event,
                                  std::optional<WakeState> kind) {
  diagnostics_(session_id, event, kind);
}

// Hands out a shared reference, so the caller can run the function after spawn_mutex_ is released.
std::shared_ptr<const WakeSpawnFn> TaskNotificationWake::spawn_fn() const {
  std::lock_guard lock(spawn_mutex_);
  return spawn_fn_;
}

bool TaskNotificationWake::set_spawn_fn(WakeSpawnFn fn) {
  std::lock_guard lock(spawn_mutex_);
  if (spawn_fn_) {
    TLOG_DEBUG(kLogTarget, "[task-notification-wake] spawn fn already installed; ignored");
    return false;
  }
  spawn_fn_ = std::make_shared<const WakeSpawnFn>(std::move(fn));
  TLOG_DEBUG(kLogTarget, "[task-notification-wake] spawn fn installed");
  return true;
}

// Queue and generation are read under one lock and so belong to the same installation. The
// generation is returned even when the queue does not match, and a null queue is not current.
std::pair<bool, std::uint64_t> TaskNotificationWake::is_current_wake_binding(
    const std::shared_ptr<TaskNotificationQueue>& queue) const {
  std::shared_lock lock(binding_mutex_);
  auto bound = binding_queue_.lock();
  return {bound && queue && bound == queue, binding_generation_};
}

async::Task<std::uint64_t> TaskNotificationWake::install(std::shared_ptr<TaskNotificationQueue> queue,
                                                         std::weak_ptr<const void> app_state) {
  // The counter starts at 0, so the first installation is generation 1; stop draws from the same
  // counter, and no number is used twice.
  const std::uint64_t generation = next_generation_.fetch_add(1) + 1;
  {
    // The binding changes before the entries are emptied, so older wake tasks fail their next
    // check. A request that passed its check just before may still add an entry afterwards, but
    // with the old generation, and the next request for that session replaces it.
    std::unique_lock lock(binding_mutex_);
    binding_generation_ = generation;
    binding_queue_ = queue;
  }
  {
    auto guard = co_await entries_mutex_.lock();
    entries_.clear();
  }
  if (queue) {
    std::weak_ptr<TaskNotificationQueue> weak_queue = queue;
    auto self = shared_from_this();
    // The hook runs on whatever thread enqueued; the request itself runs on the controller's executor.
    (void)queue->set_wake_hook([self, weak_queue, app_state, generation](std::string session_id) {
      auto request = [self, weak_queue, app_state, generation, session_id]() -> async::Task<void> {
        co_await self->request_task_notification_wake(weak_queue, app_state, generation, session_id);
      };
      self->track(async::spawn(self->executor_, std::move(request)));
    });
  }
  co_return generation;
}

async::Task<void> TaskNotificationWake::request_task_notification_wake(
    std::weak_ptr<TaskNotificationQueue> weak_queue, std::weak_ptr<const void> app_state,
    std::uint64_t generation, std::string session_id) {
  // Both owners are held for the rest of the request, so neither can vanish while it waits for the
  // entries' lock.
  auto state = app_state.lock();
  auto queue = weak_queue.lock();
  if (!state || !queue) co_return;
  const auto [current, bound_generation] = is_current_wake_binding(queue);
  if (!current || bound_generation != generation) co_return;  // a hook of an older installation
  bool spawn = false;
  {
    auto guard = co_await entries_mutex_.lock();
    auto it = entries_.find(session_id);
    // One entry means one pending wake: a missing or outdated entry starts a task, while a current
    // one absorbs the request whatever its state. A request during a run is not lost by this,
    // since the release counts the queue again.
    if (it == entries_.end()) {
      entries_.emplace(session_id, new_wake_entry(generation));
      record(session_id, "wake_requested");
      spawn = true;
    } else if (it->second.generation != generation) {
      it->second = new_wake_entry(generation);
      record(session_id, "wake_generation_replaced");
      spawn = true;
    } else {
      record(session_id, "wake_coalesced", it->second.state);
    }
  }
  // The new task needs the entries' lock itself, so it is started after the guard is gone.
  if (spawn) spawn_wake_task(generation, std::move(session_id), std::move(queue));
}

void TaskNotificationWake::spawn_wake_task(std::uint64_t generation, std::string session_id,
                                           std::shared_ptr<TaskNotificationQueue> queue) {
  auto body = [self = shared_from_this(), generation, session_id = std::move(session_id),
               queue = std::move(queue)]() -> async::Task<void> {
    co_await self->run_wake_task(generation, session_id, queue);
  };
  track(async::spawn(executor_, std::move(body)));
}

void TaskNotificationWake::track(async::TaskHandle task) {
  std::lock_guard lock(tasks_mutex_);
  if (stopped_) {
    // Started after the stop: it finds no binding and ends at its first check.
    task.abort();
    return;
  }
  // Finished handles need no join, and dropping them here keeps the list from growing with each
  // wake.
  std::erase_if(tasks_, [](const async::TaskHandle& t) { return t.is_finished(); });
  tasks_.push_back(std::move(task));
}

async::Task<void> TaskNotificationWake::stop() {
  {
    std::unique_lock lock(binding_mutex_);
    binding_generation_ = next_generation_.fetch_add(1) + 1;
    binding_queue_.reset();
  }
  std::vector<std::shared_ptr<async::Notify>> waiting;
  {
    // The signals are collected before the entries go, but sent after: a task woken earlier could
    // still find its entry and carry on.
    auto guard = co_await entries_mutex_.lock();
    for (auto& [session, entry] : entries_)
      if (entry.notify) waiting.push_back(entry.notify);
    entries_.clear();
  }
  for (auto& notify : waiting) notify->notify_one();
  std::vector<async::TaskHandle> tasks;
  {
    // The flag and the swap share one lock, so a task is either in the list joined below or
    // aborted by track.
    std::lock_guard lock(tasks_mutex_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  // Joined without tasks_mutex_, because a task that is ending may still call track, which takes
  // that mutex.
  for (auto& task : tasks) (void)co_await task.join();
}

async::Task<void> TaskNotificationWake::run_wake_task(std::uint64_t generation, std::string session_id,
                                                      std::shared_ptr<TaskNotificationQueue> queue) {
  for (;;) {
    {
      std::shared_lock lock(binding_mutex_);
      if (binding_generation_ != generation || binding_queue_.expired()) co_return;
    }

    std::shared_ptr<async::Notify> notify;
    std::uint32_t attempts = 0;
    {
      auto guard = co_await entries_mutex_.lock();
      auto it = entries_.find(session_id);
      if (it == entries_.end() || it->second.generation != generation) co_return;
      // The shared pointer keeps the signal alive if the entry is erased or replaced during the
      // wait.
      notify = it->second.notify;
      attempts = it->second.attempts;
    }

    // The delay or a release's signal, whichever comes first; both go on to the check.
    (void)co_await async::select_random(clock_->sleep_for(wake_delay(attempts)), notify->notified());

    {
      auto guard = co_await entries_mutex_.lock();
      auto it = entries_.find(session_id);
      // A wait can end after the entry was removed, replaced or moved on, so the earlier lookup no
      // longer counts.
      if (it == entries_.end() || it->second.generation != generation ||
          it->second.state != WakeState::scheduled)
        co_return;
      if (count_session_task_notifications(*queue, session_id) == 0) {
        entries_.erase(it);
        // A notification may arrive between the first count and the erase. The second count
        // catches it, and this same task goes round again with a fresh entry, back at the 400 ms
        // delay. A request waiting for the lock then folds into that entry instead of starting a
        // second task.
        if (count_session_task_notifications(*queue, session_id) != 0) {
          entries_.emplace(session_id, new_wake_entry(generation));
          record(session_id, "wake_empty_skip_rearmed");
          continue;
        }
        record(session_id, "wake_empty_skip");
        co_return;
      }
    }

    auto spawn = spawn_fn();
    if (!spawn) {
      auto guard = co_await entries_mutex_.lock();
      // The entry must go along with its task; otherwise later requests would coalesce into a wake
      // that nobody carries out.
      if (auto it = entries_.find(session_id); it != entries_.end() && it->second.generation == generation)
        entries_.erase(it);
      record(session_id, "wake_spawn_fn_missing");
      co_return;
    }

    // This yields the run id while the run has not started, so the id can be stored before any
    // release for it arrives.
    WakeSpawn spawned = (*spawn)(generation, session_id);

    {
      auto guard = co_await entries_mutex_.lock();
      auto it = entries_.find(session_id);
      if (it == entries_.end() || it->second.generation != generation ||
          it->second.state != WakeState::scheduled)
        co_return;  // the entry changed meanwhile: the dispatch is dropped unawaited and starts nothing
      it->second.state = WakeState::dispatching;
      // Must not be empty, or neither the outcome below nor the release would match this entry.
      it->second.run_id = spawned.run_id;
      it->second.released_during_dispatch = false;
    }

    // Awaited without the entries' lock, since a release arriving meanwhile needs it to set
    // released_during_dispatch.
    const WakeDispatchOutcome outcome = co_await std::move(spawned.dispatch);

    bool dispatched = false;
    bool respawn = false;
    {
      auto guard = co_await entries_mutex_.lock();
      auto it = entries_.find(session_id);
      const bool none = it == entries_.end();
      // True while the entry still belongs to this very dispatch; an outcome must not alter an
      // entry that another wake has put in its place.
      const bool matches = !none && it->second.generation == generation &&
                           it->second.state == WakeState::dispatching && same_run(it->second, spawned.run_id);
      switch (outcome) {
        case WakeDispatchOutcome::Busy:
          if (matches) {
            // The same entry returns to scheduled, so requests keep folding into it. After a first
            // refusal attempts goes from 0 to 1 and the next wait is 200 ms.
            it->second.state = WakeState::scheduled;
            it->second.run_id.reset();
            it->second.released_during_dispatch = false;
            it->second.attempts = saturating_increment(it->second.attempts);
          } else if (!none) {
            co_return;
          }
          record(session_id, "wake_busy_retry");
          break;
        case WakeDispatchOutcome::Dispatched:
          // The run ended before its dispatch reported back. Marking the entry running now would
          // leave it waiting for a release that has already passed, so the release's work is done
          // here: a new wake if notifications remain, else removal.
          if (matches && it->second.released_during_dispatch) {
            if (count_session_task_notifications(*queue, session_id) != 0) {
              it->second = new_wake_entry(generation);
              record(session_id, "wake_early_release_reschedule");
              respawn = true;
            } else {
              entries_.erase(it);
              record(session_id, "wake_early_release_cleanup");
            }
          } else if (matches) {
            // The entry outlives this task and holds the session until the matching release, which
            // makes requests in between coalesce.
            it->second.state = WakeState::running;
            it->second.attempts = 0;
          } else if (!none) {
            co_return;
          }
          dispatched = true;
          break;
        case WakeDispatchOutcome::PermanentFailure:
          // Removing the entry ends the retries but lets a later request start a new wake.
          if (matches) entries_.erase(it);
          record(session_id, "wake_permanent_failure");
          co_return;
      }
    }
    if (!dispatched) continue;  // busy: wait again with the next delay
    record(session_id, "wake_dispatched");
    if (respawn) spawn_wake_task(generation, session_id, queue);
    co_return;
  }
}

async::Task<void> TaskNotificationWake::release_task_notification_wake(
    std::uint64_t generation, std::string session_id, std::string run_id,
    std::shared_ptr<TaskNotificationQueue> queue) {
  // A null queue is not current, so the counts below have a queue to read.
  const auto [current, bound_generation] = is_current_wake_binding(queue);
  if (!current || bound_generation != generation) co_return;
  std::shared_ptr<async::Notify> signal;
  bool spawn = false;
  {
    auto guard = co_await entries_mutex_.lock();
    auto it = entries_.find(session_id);
    // No wake is pending, for instance because the run did not come from one. Notifications still
    // queued would otherwise have no task looking after them.
    if (it == entries_.end()) {
      if (count_session_task_notifications(*queue, session_id) != 0) {
        entries_.emplace(session_id, new_wake_entry(generation));
        record(session_id, "wake_release_rearmed");
        spawn = true;
      }
    } else if (it->second.generation == generation) {
      WakeEntry& e = it->second;
      switch (e.state) {
        case WakeState::scheduled:
          // The end of a run may have freed the conversation, so the wake task's remaining delay
          // is cut short.
          signal = e.notify;
          break;
        case WakeState::dispatching:
          if (same_run(e, run_id)) {
            // The entry is left in place because the wake task still awaits the outcome and
            // settles the entry itself.
            e.released_during_dispatch = true;
            record(session_id, "wake_released_during_dispatch");
          } else {
            signal = e.notify;
          }
          break;
        case WakeState::running:
          // The end of some other run says nothing about the run this entry tracks.
          if (!same_run(e, run_id)) break;
          if (count_session_task_notifications(*queue, session_id) != 0) {
            e = new_wake_entry(generation);
            record(session_id, "wake_release_reschedule");
            spawn = true;
          } else {
            entries_.erase(it);
            record(session_id, "wake_release_cleanup");
          }
          break;
      }
    }
  }
  // Signalled after unlocking, as the woken task takes the entries' lock next.
  if (signal) signal->notify_one();
  if (spawn) spawn_wake_task(generation, std::move(session_id), std::move(queue));
}

async::Task<std::optional<WakeEntry>> TaskNotificationWake::entry(std::string session_id) {
  auto guard = co_await entries_mutex_.lock();
  auto it = entries_.find(session_id);
  if (it == entries_.end()) co_return std::nullopt;
  // The copy shares its Notify with the live entry; the other fields are a snapshot.
  co_return it->second;
}

}  // namespace tarvo::runtime::agent
