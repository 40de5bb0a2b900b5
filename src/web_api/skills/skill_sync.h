#pragma once
// The skill sync of the web API: POST /api/v1/skills/sync registers a "skill-sync" job (one at a time,
// deduplicated by its key) and runs the global skill sync in a task of its own; the scheduled sync runs
// the same body every 30 minutes. `run_skill_sync` serialises every run in the process and answers a
// "startup" run from memory when the last successful one finished less than 30 seconds ago.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/async_mutex.h"
#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "common/async/task_handle.h"
#include "web_api/jobs/job_table.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

struct SkillSyncControl {
  // skill_sync_lock: one sync at a time, whoever started it. Guards `last_startup`.
  async::AsyncMutex lock;
  // Finish time and result of the last successful "startup" run; kept in memory only.
  std::optional<std::pair<std::chrono::system_clock::time_point, nlohmann::json>> last_startup;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // The scheduled sync, while it runs.
  async::TaskHandle schedule;
};

inline constexpr const char* kSkillSyncJobKind = "skill-sync";

// One sync under the lock: {changed, installed, skipped, updated}, or the run's error.
async::Task<ApiResult<nlohmann::json>> run_skill_sync(std::shared_ptr<WebApiState> state,
                                                      nlohmann::json request);

// The sync job's work: the sync's answer, or its error's text.
async::Task<JobOutcome> skill_sync_job_work(std::shared_ptr<WebApiState> state, nlohmann::json request);

// What the scheduled sync runs on each tick (run_skill_sync unless a test hands in another).
using SkillSyncRunner =
    std::function<async::Task<ApiResult<nlohmann::json>>(std::shared_ptr<WebApiState>, nlohmann::json)>;

// The scheduled sync: a 30-minute interval with missed ticks skipped whose first tick is consumed, then on
// each tick the active user's `skillAutoSyncEnabled` decides. Loops until aborted; the state is held only
// for the length of one tick.
async::Task<void> scheduled_skill_sync(std::weak_ptr<WebApiState> state, async::Clock& clock,
                                       SkillSyncRunner runner);

// True unless the settings hold `skillAutoSyncEnabled` with a text other than "true".
bool skill_auto_sync_enabled(const std::map<std::string, std::string>& settings);

// Starts the scheduled sync on `executor` (once per state) and ends it again.
void start_scheduled_skill_sync(async::Executor executor, const std::shared_ptr<WebApiState>& state);
async::Task<void> stop_scheduled_skill_sync(std::shared_ptr<WebApiState> state);

}  // namespace tarvo::web_api
