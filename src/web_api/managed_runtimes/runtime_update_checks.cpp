#include "web_api/managed_runtimes/runtime_update_checks.h"

#include <utility>

#include "common/async/interval.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "runtime/managed_runtimes/layout.h"
#include "runtime/managed_runtimes/manager.h"
#include "runtime/managed_runtimes/manifest.h"
#include "runtime/managed_runtimes/resolver.h"
#include "web_api/api_core.h"
#include "web_api/managed_runtimes/runtime_ensure.h"
#include "web_api/managed_runtimes/runtime_operation.h"
#include "web_api/managed_runtimes/runtime_slots.h"
#include "web_api/remote_access/quick_tunnel.h"

namespace tarvo::web_api {

namespace deps = runtime::managed_runtimes;

namespace {

constexpr const char* kTarget = "app_lib::web_api";
constexpr std::chrono::seconds kManifestConnectLimit{30};
constexpr std::chrono::seconds kManifestTotalLimit{120};
constexpr std::uint8_t kMaxAttempts = 3;

const char* flag_text(bool b) { return b ? "true" : "false"; }

bool install_under_way(const std::string& phase) {
  return phase == "downloading" || phase == "installing" || phase == "starting" || phase == "retrying";
}

std::string network_error(std::string cause) {
  return deps::RuntimeArtifactFetchError::network(std::move(cause)).message();
}

tl::expected<std::string, std::string> fetch_manifest_url(const std::string& url) {
  if (!deps::is_trusted_artifact_url(url))
    return tl::unexpected(deps::RuntimeArtifactFetchError::untrusted_url(url).message());
  // Bounded, unlike the artifact download: a check that never ends would hold back every later one.
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kManifestConnectLimit);
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kManifestTotalLimit);
  auto client = net::HttpClient::build(options);
  if (!client) return tl::unexpected(network_error(client.error().full_text()));
  auto answer = client->send(net::HttpRequest::get(url));
  if (!answer) return tl::unexpected(network_error(answer.error().full_text()));
  if (answer->status() >= 400 && answer->status() <= 599) {
    auto refused = answer->error_for_status();
    return tl::unexpected(network_error(refused ? "HTTP status " + std::to_string(answer->status())
                                                : refused.error().full_text()));
  }
  return answer->text();
}

// The readiness now, off the I/O thread.
async::Task<bool> current_readiness(std::shared_ptr<deps::ManagedRuntimeManager> manager) {
  auto ready = [manager] { return deps::is_managed_runtime_ready(manager->layout()); };
  co_return (co_await async::run_blocking(std::move(ready))).value_or(false);
}

}  // namespace

tl::expected<std::string, std::string> fetch_runtime_manifest_text(
    const deps::ManagedRuntimeManager& manager) {
  const auto& config = manager.manifest_config();
  if (!config) return tl::unexpected(deps::RuntimeManagerError::manifest_not_configured().message());
  if (config->source.kind == deps::RuntimeManifestSource::Kind::Url)
    return fetch_manifest_url(config->source.value);
  auto text = deps::read_file_text(config->source.value);
  if (!text) return tl::unexpected(deps::RuntimeArtifactFetchError::io(text.error().text).message());
  return std::move(*text);
}

tl::expected<RuntimeUpdateCheckResult, std::string> inspect_runtime_update(
    const deps::ManagedRuntimeManager& manager) {
  auto text = fetch_runtime_manifest_text(manager);
  if (!text) return tl::unexpected(text.error());
  auto manifest = deps::deserialize_RuntimeManifest(*text);
  if (!manifest)
    return tl::unexpected(deps::RuntimeArtifactFetchError::manifest(manifest.error().message()).message());
  const auto& config = *manager.manifest_config();
  auto artifact = deps::platform_artifact(manifest->runtimes, config.runtime_name, config.platform);
  if (!artifact)
    return tl::unexpected(deps::RuntimeArtifactFetchError::manifest(artifact.error().message()).message());
  auto installed = deps::read_runtime_current_pointer(manager.layout());
  if (!installed) return tl::unexpected(installed.error().message());

  RuntimeUpdateCheckResult out;
  out.available_version = manifest->bundle_version;
  out.installed_version = *installed;
  out.core_ready = deps::is_managed_runtime_ready(manager.layout());
  const bool missing =
      !deps::resolve_managed_runtime_install(manager.bundle_dir()) || !managed_cloudflared_path(manager);
  out.update_available = !out.installed_version || *out.installed_version != out.available_version || missing;
  return out;
}

void mark_runtime_check_started(RuntimeBootstrapState& record, bool core_ready) {
  record.core_ready = core_ready;
  if (install_under_way(record.phase)) return;
  record.phase = "checking";
  record.message.reset();
}

async::Task<void> run_runtime_update_check(std::shared_ptr<WebApiState> state, std::string trigger,
                                           async::Clock& clock) {
  if (!state || !runtime_slots(*state).runtime_manager || !runtime_slots(*state).runtime_status) co_return;
  std::shared_ptr<deps::ManagedRuntimeManager> manager = runtime_slots(*state).runtime_manager;
  std::shared_ptr<ManagedRuntimeStatus> status = runtime_slots(*state).runtime_status;

  const bool ready_at_start = co_await current_readiness(manager);
  TLOG_INFO(kTarget, "[runtime-bootstrap] event=update_check_started trigger={} core_ready={}", trigger,
            flag_text(ready_at_start));
  if (auto guard = status->state.lock()) mark_runtime_check_started(**guard, ready_at_start);

  auto inspect = [manager] { return inspect_runtime_update(*manager); };
  auto inspected = co_await async::run_blocking(std::move(inspect));
  tl::expected<RuntimeUpdateCheckResult, std::string> found =
      inspected ? std::move(*inspected) : tl::unexpected(inspected.error().message());

  if (!found) {
    const std::string error = found.error();
    TLOG_WARN(kTarget, "[runtime-bootstrap] event=update_check_failed trigger={} error={}", trigger, error);
    const bool ready = co_await current_readiness(manager);
    const std::string now = format_rfc3339(clock.wall_now());
    if (ready) {
      if (auto guard = status->state.lock()) {
        (*guard)->phase = "ready";
        (*guard)->core_ready = true;
        (*guard)->message.reset();
        (*guard)->last_checked_at = now;
      }
      co_return;
    }
    emit_runtime_download_progress(core(*state).host_events, *status, "runtime-check-" + new_uuid_v4_text(),
                                   "failed", 0, std::nullopt, 1, kMaxAttempts, false, error);
    if (auto guard = status->state.lock()) {
      (*guard)->core_ready = false;
      (*guard)->last_checked_at = now;
    }
    co_return;
  }

  const RuntimeUpdateCheckResult result = std::move(*found);
  TLOG_INFO(
      kTarget,
      "[runtime-bootstrap] event=update_check_completed trigger={} installed_version={} available_version={} "
      "update_available={} core_ready={}",
      trigger, result.installed_version.value_or("none"), result.available_version,
      flag_text(result.update_available), flag_text(result.core_ready));
  if (auto guard = status->state.lock()) {
    (*guard)->installed_version = result.installed_version;
    (*guard)->available_version = result.available_version;
    (*guard)->last_checked_at = format_rfc3339(clock.wall_now());
    (*guard)->core_ready = result.core_ready;
    (*guard)->phase = result.update_available ? "updateAvailable" : "ready";
  }
  if (!result.update_available) co_return;

  auto prepared = co_await ensure_managed_runtime(state, trigger, true);
  if (!prepared) {
    TLOG_WARN(kTarget, "[runtime-bootstrap] event=background_preparation_failed trigger={} error={}", trigger,
              prepared.error().message);
    co_return;
  }
  const bool ready_after = co_await current_readiness(manager);
  if (auto guard = status->state.lock()) {
    (*guard)->installed_version = result.available_version;
    (*guard)->core_ready = ready_after;
  }
}

async::Task<void> run_runtime_update_schedule(async::Clock& clock, RuntimeUpdateCheck check,
                                              async::Duration period) {
  co_await check("startup");
  // Skip keeps the grid: a check that overran is followed by one check at once, the rest are dropped.
  async::Interval timer(period, async::MissedTicks::Skip, clock);
  (void)co_await timer.tick();
  for (;;) {
    (void)co_await timer.tick();
    co_await check("scheduled");
  }
}

async::Task<void> run_runtime_update_checks(std::weak_ptr<WebApiState> state) {
  async::Clock& clock = async::system_clock();
  RuntimeUpdateCheck check = [state, &clock](std::string trigger) -> async::Task<void> {
    // Each check holds the state only while it runs.
    if (auto held = state.lock()) co_await run_runtime_update_check(held, std::move(trigger), clock);
  };
  co_await run_runtime_update_schedule(clock, std::move(check));
}

void start_runtime_update_checks(async::Executor executor, std::weak_ptr<WebApiState> state) {
  auto held = state.lock();
  if (!held) return;
  auto& slots = runtime_slots(*held);
  if (slots.runtime_update_checks) return;
  slots.runtime_update_checks = async::spawn(
      std::move(executor), [state]() -> async::Task<void> { co_await run_runtime_update_checks(state); });
}

async::Task<void> stop_runtime_update_checks(std::shared_ptr<WebApiState> state) {
  if (!state) co_return;
  std::optional<async::TaskHandle> task = runtime_slots(*state).runtime_update_checks;
  if (!task) co_return;
  task->abort();
  (void)co_await task->join();
}

}  // namespace tarvo::web_api
