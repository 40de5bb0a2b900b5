#pragma once
// The periodic cloud sync: a schedule of four deadlines (remote poll every 900 s, full reconcile every
// 3600 s, idle 120 s after a wake-up, retry after failures or while uploads wait), the one background
// task that sleeps until the earliest deadline or a wake-up and runs one cycle at a time, and what each
// cycle leaves behind (diagnostics records, logs, the status and the host events).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "server/cloud_sync/sync_cycle.h"

namespace tarvo::server::cloud_sync {

enum class SyncKind { full_reconcile, idle_full, remote_only };
enum class SyncTrigger { full_reconcile, idle, retry, foreground_remote };
const char* sync_kind_text(SyncKind kind);
const char* sync_trigger_text(SyncTrigger trigger);

// 300, 900, 1800, then 3600 s for the n-th failure in a row.
std::chrono::seconds retry_backoff(std::uint32_t failures);

class PeriodicSchedule {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  struct Choice {
    SyncTrigger trigger;
    SyncKind kind;
  };

  explicit PeriodicSchedule(Instant now) { reset(now); }
  void reset(Instant now);
  // The idle deadline 120 s ahead, unless it is set earlier already.
  void wake_up(Instant now);
  // The earliest deadline.
  Instant next_deadline() const;
  // What is due now, in the order full reconcile, idle, retry, remote poll; a due poll is re-armed
  // whatever runs.
  std::optional<Choice> choose(Instant now);
  // A full reconcile `delay` from now, unless a retry is due sooner (the first cycle after a start).
  void due_in(Instant now, std::chrono::seconds delay);
  void failed(Instant now, std::uint32_t failures, SyncKind kind);
  // `pending_delay`: the follow-up while uploads wait (none: no follow-up).
  void succeeded(Instant now, bool changed, bool deferred, std::optional<std::chrono::seconds> pending_delay);

  Instant remote_poll, full_reconcile;
  std::optional<Instant> idle, retry;
  SyncKind retry_kind = SyncKind::full_reconcile;
};

// 120 s with a pending employee, schedule or conversation upload, 300 s with only others, none without.
std::optional<std::chrono::seconds> next_pending_upload_delay(const storage::CurrentUserStorage& storage);

struct PeriodicSyncHooks {
  std::function<void(const SyncCycleSummary&)> on_cycle_applied;
  std::function<void(nlohmann::json)> on_status_changed;
};

// Runs until the task is dropped.
async::Task<void> run_cloud_storage_periodic_sync(SyncCycleContext context, PeriodicSyncHooks hooks,
                                                  async::Clock& clock);

}  // namespace tarvo::server::cloud_sync
