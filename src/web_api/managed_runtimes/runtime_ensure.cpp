#include "web_api/managed_runtimes/runtime_ensure.h"

#include <chrono>
#include <optional>
#include <utility>

#include "common/async/async_mutex.h"
#include "common/async/run_blocking.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "runtime/managed_runtimes/cleanup.h"
#include "runtime/managed_runtimes/ensure.h"
#include "runtime/managed_runtimes/managed_runtime_resolver.h"
#include "runtime/managed_runtimes/manager.h"
#include "runtime/managed_runtimes/resolver.h"
#include "web_api/api_core.h"
#include "web_api/managed_runtimes/runtime_download_reporter.h"
#include "web_api/managed_runtimes/runtime_operation.h"
#include "web_api/managed_runtimes/runtime_slots.h"
#include "web_api/managed_runtimes/runtime_status_probe.h"

namespace tarvo::web_api {

namespace deps = runtime::managed_runtimes;

namespace {

constexpr const char* kTarget = "app_lib::web_api";
constexpr std::uint8_t kMaxAttempts = 3;

const char* flag_text(bool b) { return b ? "true" : "false"; }

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ApiResult<nlohmann::json> unavailable() {
  return tl::unexpected(unprocessable_error("managed runtimes are unavailable"));
}

// What an operation holds until both its caller and its blocking work are done with it: the install lock
// and the slot.
struct OperationHold {
  async::AsyncMutex::Guard lock;
  std::unique_ptr<RuntimeOperationLease> lease;
};

// Stops the download when the caller leaves before the work has answered.
struct AbandonGuard {
  RuntimeOperationFlag flag;
  bool answered = false;
  ~AbandonGuard() {
    if (!answered && flag) flag->store(true);
  }
};

struct OperationRun {
  tl::expected<deps::RuntimeInstallOutcome, deps::RuntimeManagerError> outcome;
  bool ready_after = false;
};

}  // namespace

ApiError api_error_from_runtime_manager_error(const deps::RuntimeManagerError& error) {
  return unprocessable_error(error.message());
}

async::Task<ApiResult<nlohmann::json>> load_managed_runtime_status(std::shared_ptr<WebApiState> state) {
  if (!state || !runtime_slots(*state).runtime_manager) co_return unavailable();
  std::shared_ptr<deps::ManagedRuntimeManager> manager = runtime_slots(*state).runtime_manager;
  std::shared_ptr<const deps::ManagedRuntimeResolver> resolver = runtime_slots(*state).runtime_resolver;
  if (!resolver) resolver = deps::make_bundle_runtime_resolver(manager->bundle_dir());
  auto probe = [manager, resolver] { return probe_managed_runtime_status(*manager, *resolver); };
  auto probed = co_await async::run_blocking(std::move(probe));
  if (!probed) co_return tl::unexpected(api_error_from_join(probed.error()));
  if (!*probed) co_return tl::unexpected(unprocessable_error(probed->error()));
  co_return std::move(**probed);
}

ApiResult<nlohmann::json> load_runtime_bootstrap_status(const WebApiState& state) {
  std::shared_ptr<ManagedRuntimeStatus> status = runtime_slots(state).runtime_status;
  if (!status) return unavailable();
  // Only the copy is made under the lock.
  std::optional<RuntimeBootstrapState> snapshot;
  if (auto guard = status->state.lock()) snapshot = **guard;
  if (!snapshot) return tl::unexpected(unprocessable_error(kPoisonedLockText));
  return runtime_bootstrap_state_json(*snapshot);
}

async::Task<ApiResult<nlohmann::json>> ensure_managed_runtime(std::shared_ptr<WebApiState> state, std::string trigger,
                                                              bool force) {
  if (!state || !runtime_slots(*state).runtime_manager || !runtime_slots(*state).runtime_install_lock ||
      !runtime_slots(*state).runtime_operation || !runtime_slots(*state).runtime_status)
    co_return unavailable();
  std::shared_ptr<deps::ManagedRuntimeManager> manager = runtime_slots(*state).runtime_manager;
  std::shared_ptr<async::AsyncMutex> install_lock = runtime_slots(*state).runtime_install_lock;

  // An install already running is joined: wait for it, then only read the status.
  std::optional<async::AsyncMutex::Guard> held = install_lock->try_lock();
  if (!held) {
    auto waited = co_await install_lock->lock();
    TLOG_INFO(kTarget, "[runtime-bootstrap] event=install_joined_existing trigger={}", trigger);
    auto joined = co_await load_managed_runtime_status(state);
    co_return joined;
  }

  // A new operation under its own id, holding the install lock and the operation's lease.
  const auto start = std::chrono::steady_clock::now();
  const std::string id = new_uuid_v4_text();
  const deps::ManagedRuntimeLayout layout = manager->layout();
  auto ready_check = [layout] { return deps::is_managed_runtime_ready(layout); };
  const bool ready_before = (co_await async::run_blocking(ready_check)).value_or(false);
  TLOG_INFO(kTarget, "[runtime-bootstrap] event=install_started operation_id={} trigger={} force={} core_ready_before={}",
            id, trigger, flag_text(force), flag_text(ready_before));
  auto begun = begin_runtime_operation(*runtime_slots(*state).runtime_operation, id);
  if (!begun) co_return tl::unexpected(api_error_from_runtime_manager_error(begun.error()));
  auto hold = std::make_shared<OperationHold>();
  hold->lock = std::move(*held);
  held.reset();
  hold->lease = std::make_unique<RuntimeOperationLease>(runtime_slots(*state).runtime_operation, id, *begun);
  AbandonGuard abandon{*begun};

  // The install or reinstall on a blocking worker, its progress sent to the page as it goes.
  const HostEventSender events = core(*state).host_events;
  std::shared_ptr<ManagedRuntimeStatus> status = runtime_slots(*state).runtime_status;
  emit_runtime_download_progress(events, *status, id, "starting", 0, std::nullopt, 1, kMaxAttempts, false,
                                 std::nullopt);
  deps::RuntimeDownloadOptions options;
  options.cancel_flag = *begun;
  options.reporter = std::make_shared<WebRuntimeDownloadReporter>(id, events, status);
  options.base_delay_ms = 500;
  options.max_delay_ms = 5000;
  options.max_attempts = kMaxAttempts;
  // The work keeps its own share of the hold: a caller that goes away frees nothing the work still uses.
  auto work = [manager, options, force, hold]() -> OperationRun {
    OperationRun run{force ? deps::reinstall_managed_runtime(*manager, options)
                           : deps::ensure_runtime_bundle(*manager, options),
                     false};
    run.ready_after = deps::is_managed_runtime_ready(manager->layout());
    return run;
  };
  auto ran = co_await async::run_blocking(std::move(work));
  abandon.answered = true;

  // The lease ends with the work; the work's outcome or its error text.
  hold->lease->release();
  tl::expected<deps::RuntimeInstallOutcome, std::string> outcome =
      tl::unexpected(ran ? std::string() : ran.error().message());
  bool ready_after = false;
  if (ran) {
    ready_after = ran->ready_after;
    if (ran->outcome)
      outcome = std::move(*ran->outcome);
    else
      outcome = tl::unexpected(ran->outcome.error().message());
  }

  // A failure is logged and told to the page.
  if (!outcome) {
    const std::string message = outcome.error();
    TLOG_ERROR(kTarget,
               "[runtime-bootstrap] event=install_failed operation_id={} trigger={} elapsed_ms={} core_ready_after={} "
               "error={}",
               id, trigger, millis_since(start), flag_text(ready_after), message);
    emit_runtime_download_progress(events, *status, id, "failed", 0, std::nullopt, 1, kMaxAttempts, false, message);
    co_return tl::unexpected(unprocessable_error(message));
  }

  // A success records the version installed and whether the core is ready now.
  const std::string version = outcome->bundle_version;
  if (auto guard = status->state.lock()) {
    (*guard)->installed_version = version;
    if (!(*guard)->available_version || (*guard)->available_version->empty()) (*guard)->available_version = version;
    (*guard)->core_ready = ready_after;
  }
  TLOG_INFO(kTarget,
            "[runtime-bootstrap] event=install_completed operation_id={} trigger={} version={} elapsed_ms={} "
            "core_ready_after={}",
            id, trigger, version, millis_since(start), flag_text(ready_after));
  emit_runtime_download_progress(events, *status, id, "completed", 0, std::nullopt, 1, kMaxAttempts, false,
                                 std::nullopt);
  auto answer = co_await load_managed_runtime_status(state);
  co_return answer;
}

async::Task<ApiResult<nlohmann::json>> run_runtime_versions_cleanup(std::shared_ptr<WebApiState> state,
                                                                    std::uint64_t keep_versions) {
  if (!state || !runtime_slots(*state).runtime_manager || !runtime_slots(*state).runtime_operation)
    co_return unavailable();
  std::shared_ptr<deps::ManagedRuntimeManager> manager = runtime_slots(*state).runtime_manager;
  const std::string id = "runtime-cleanup-" + new_uuid_v4_text();
  auto begun = begin_runtime_operation(*runtime_slots(*state).runtime_operation, id);
  if (!begun) co_return tl::unexpected(api_error_from_runtime_manager_error(begun.error()));
  auto lease = std::make_shared<RuntimeOperationLease>(runtime_slots(*state).runtime_operation, id, *begun);
  auto work = [manager, keep_versions, lease] { return deps::cleanup_runtime_versions(*manager, keep_versions); };
  auto ran = co_await async::run_blocking(std::move(work));
  lease->release();
  if (!ran) co_return tl::unexpected(api_error_from_join(ran.error()));
  if (!*ran) co_return tl::unexpected(api_error_from_runtime_manager_error(ran->error()));
  nlohmann::json out = nlohmann::json::object();
  out["keptVersions"] = (*ran)->kept_versions;
  out["removedVersions"] = (*ran)->removed_versions;
  co_return out;
}

}  // namespace tarvo::web_api
