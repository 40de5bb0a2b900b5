#pragma once
// The managed runtimes' background update checks: one at start, then every six hours on a fixed grid (a
// check that overruns is followed by one catch-up check, never a burst). Each check records what it found
// in the status record and, when the installed bundle is out of date or incomplete, runs a forced
// preparation before the next turn.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "common/async/task_handle.h"

namespace tarvo::runtime::managed_runtimes {
class ManagedRuntimeManager;
}

namespace tarvo::web_api {

struct WebApiState;
struct RuntimeBootstrapState;

inline constexpr std::chrono::seconds kRuntimeUpdateCheckPeriod{21'600};

// What one successful look at the manifest found.
struct RuntimeUpdateCheckResult {
  std::string available_version;
  std::optional<std::string> installed_version;
  bool update_available = false;
  bool core_ready = false;
};

// The manifest text from the manager's source: an "https://" URL (30 s to connect, 120 s in all), or a
// file. Blocking.
tl::expected<std::string, std::string> fetch_runtime_manifest_text(
    const runtime::managed_runtimes::ManagedRuntimeManager& manager);

// The manifest, its artifact for this platform, the installed version and what is missing. Blocking.
tl::expected<RuntimeUpdateCheckResult, std::string> inspect_runtime_update(
    const runtime::managed_runtimes::ManagedRuntimeManager& manager);

// A check's first step on the record: readiness refreshed, and "checking" with no message unless an
// install is under way.
void mark_runtime_check_started(RuntimeBootstrapState& record, bool core_ready);

// One check; every outcome goes to the status record and the log. Times of the record come from `clock`.
async::Task<void> run_runtime_update_check(std::shared_ptr<WebApiState> state, std::string trigger,
                                           async::Clock& clock);

// The schedule alone: "startup" at once, then "scheduled" on the grid of `period` counted from the end of
// the first check. Never returns.
using RuntimeUpdateCheck = std::function<async::Task<void>(std::string trigger)>;
async::Task<void> run_runtime_update_schedule(async::Clock& clock, RuntimeUpdateCheck check,
                                              async::Duration period = kRuntimeUpdateCheckPeriod);

// The server's task: the schedule over the state's own checks, until the state goes or it is stopped.
async::Task<void> run_runtime_update_checks(std::weak_ptr<WebApiState> state);

// Spawned once when the server is ready; ended when the server stops.
void start_runtime_update_checks(async::Executor executor, std::weak_ptr<WebApiState> state);
async::Task<void> stop_runtime_update_checks(std::shared_ptr<WebApiState> state);

}  // namespace tarvo::web_api
