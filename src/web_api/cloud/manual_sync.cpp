#include "web_api/cloud/manual_sync.h"

#include <chrono>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "server/cloud_sync/cloud_sync_status.h"
#include "server/cloud_sync/sync_reporting.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"
#include "web_api/api_core.h"
#include "web_api/cloud/cloud_storage_ops.h"
#include "web_api/web_app_host.h"

namespace tarvo::web_api {

namespace sync = server::cloud_sync;
using nlohmann::json;

namespace {

constexpr std::string_view kStagePrefix = "cloud_sync_stage=";
constexpr const char* kTarget = "app_lib::server::cloud_sync";

std::vector<std::string> chain_of(const Error& error) {
  std::vector<std::string> chain{error.message()};
  for (const auto& cause : error.causes()) chain.push_back(cause);
  return chain;
}

json optional_value(const auto& value) { return value ? json(*value) : json(nullptr); }

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The run failure as the status now holds it, kept with the account (removed when there is none).
async::Task<void> keep_run_failure(std::shared_ptr<storage::CurrentUserStorage> storage,
                                   std::uint64_t generation) {
  auto keep = [storage, generation] { sync::keep_run_failure_with_account(*storage, generation); };
  (void)co_await async::run_blocking(std::move(keep));
}

ApiError failed_cycle_error(const server::cloud_storage::CloudError& error) {
  // A network fault is no fault of the request: the gateway's status, in the user's words.
  if (error.unreachable) return cloud_unreachable_error(error);
  // An answer that could not be read is the cloud's fault too, told the same way.
  if (error.unreadable) return cloud_unreadable_error(error);
  // A refusal that a renewed session key did not mend: only signing in again does.
  if (error.gateway && error.gateway->status == 401) {
    ApiError answer = ApiError::with_status(sync::kSignInAgainText, error.gateway->code, 401);
    answer.details = error.gateway->text();
    return answer;
  }
  const std::string message = failure_message_below_stages(error.error);
  if (error.gateway) {
    const auto status =
        error.gateway->status >= 100 && error.gateway->status <= 999 ? error.gateway->status : 502;
    // The cloud's own text (often English) goes behind the details.
    ApiError answer =
        ApiError::with_status(sync::cloud_refusal_text(error.gateway->status), error.gateway->code, status);
    answer.details = error.gateway->text();
    return answer;
  }
  return unprocessable_error(message);
}

}  // namespace

std::optional<std::string> failure_stage_from_error(const Error& error) {
  return sync::failure_stage_of(error);
}

std::string failure_message_below_stages(const Error& error) {
  for (const auto& text : chain_of(error))
    if (!text.starts_with(kStagePrefix)) return text;
  return error.message();
}

async::Task<ApiResult<json>> run_manual_cloud_sync(std::vector<std::string> item_ids,
                                                   std::shared_ptr<WebApiState> api, bool force_apply,
                                                   std::shared_ptr<sync::ConsentStatusSource> consent) {
  auto captured = require_current_user_key(api);
  if (!captured) co_return tl::unexpected(captured.error());
  std::optional<std::set<std::string>> requested;
  if (!item_ids.empty()) requested = std::set<std::string>(item_ids.begin(), item_ids.end());
  const std::string cycle_id = new_uuid_v4_text();
  const auto start = std::chrono::steady_clock::now();
  // Each record is built before it is awaited: g++ 12 cannot keep a braced list alive across co_await.
  json started{{"cycleId", cycle_id},
               {"forceApply", force_apply},
               {"selectedItemCount", requested ? json(requested->size()) : json(nullptr)}};
  co_await sync::record_sync_diagnostic(logging::telemetry::diagnostic_entry_with_payload(
      logging::telemetry::diagnostic_entry_new("cloud_sync.manual.started"), std::move(started)));
  TLOG_DEBUG(kTarget,
             "[cloud-sync] manual cycle started: cycle_id={}, force_apply={}, selected_item_count={}",
             cycle_id, force_apply, requested ? std::to_string(requested->size()) : std::string("all"));

  sync::SyncCycleOptions options;
  options.account_scope =
      sync::SyncAccountScope{captured->key.tenant_id, captured->key.user_id, captured->generation};
  options.force_apply = force_apply;
  options.item_ids = requested;
  sync::SyncCycleContext context{captured->storage, core(*api).boot.auth, std::move(consent)};
  auto cycle = co_await sync::cloud_sync_cycle(std::move(context), std::move(options));
  const std::uint64_t duration = elapsed_ms(start);

  if (!cycle) {
    const auto& gateway = cycle.error().gateway;
    const auto stage = failure_stage_from_error(cycle.error().error);
    auto entry = logging::telemetry::diagnostic_entry_new("cloud_sync.manual.failed");
    entry.ok = false;
    entry.duration_ms = duration;
    json failed{{"cycleId", cycle_id},
                {"failureStage", optional_value(stage)},
                {"gatewayStatus", gateway ? json(gateway->status) : json(nullptr)},
                {"gatewayCode", gateway ? optional_value(gateway->code) : json(nullptr)},
                {"serverRequestId", gateway ? optional_value(gateway->request_id) : json(nullptr)}};
    co_await sync::record_sync_diagnostic(
        logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(failed)));
    TLOG_WARN(
        kTarget,
        "[cloud-sync] manual sync failed: cycle_id={}, failure_stage={}, gateway_status={}, gateway_code={}, "
        "server_request_id={}, error={}",
        cycle_id, stage.value_or("unknown"), gateway ? std::to_string(gateway->status) : std::string("none"),
        gateway && gateway->code ? *gateway->code : std::string("none"),
        gateway && gateway->request_id ? *gateway->request_id : std::string("none"),
        cycle.error().error.full_text());
    ApiError answer = failed_cycle_error(cycle.error());
    // The record keeps its last success; the page is told of the failure beside it, also after a restart.
    bool noted = false;
    {
      auto read_guard = captured->storage->read_guard();
      if (read_guard.scope() != nullptr && read_guard.is_current(captured->key, captured->generation)) {
        auto note = sync::sync_failure_note(cycle.error());
        sync::note_sync_run_failure(captured->generation, std::move(note.message), std::move(note.details));
        noted = true;
      }
    }
    if (noted) {
      co_await keep_run_failure(captured->storage, captured->generation);
      publish_sync_status(*api, sync::sync_status_value(captured->generation));
    }
    co_return tl::unexpected(std::move(answer));
  }
  const server::cloud_sync::SyncCycleSummary& summary = *cycle;
  auto entry = logging::telemetry::diagnostic_entry_new("cloud_sync.manual.completed");
  entry.ok = true;
  entry.duration_ms = duration;
  json completed = server::cloud_sync::sync_cycle_diagnostic_counts(summary);
  completed["cycleId"] = cycle_id;
  co_await sync::record_sync_diagnostic(
      logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(completed)));

  // The failure kept with the account goes with a run that went to its end (or becomes its skipped items).
  {
    auto read_guard = captured->storage->read_guard();
    if (read_guard.scope() != nullptr && read_guard.is_current(captured->key, captured->generation)) {
      if (summary.skipped_items.empty()) {
        sync::clear_sync_run_failure(captured->generation);
      } else {
        sync::note_sync_run_failure(captured->generation, sync::skipped_items_text(summary.skipped_items),
                                    sync::skipped_items_details(summary.skipped_items));
      }
    }
  }
  co_await keep_run_failure(captured->storage, captured->generation);
  // Published only while the account that asked is the active one, under the storage's read lock.
  auto read_guard = captured->storage->read_guard();
  if (read_guard.scope() == nullptr || !read_guard.is_current(captured->key, captured->generation))
    co_return tl::unexpected(unprocessable_error("账号已切换，已取消旧账号的云同步结果发布"));
  if (summary.uploaded_item_count != 0 || summary.downloaded_item_count != 0 ||
      summary.deleted_item_count != 0)
    SyncAppliedEmitter(core(*api).host_events)(summary);
  // Every run that went to its end is recorded, a deferred one too: an item that stays skipped (which
  // defers the run, so that its change is listed again) would otherwise leave a device that never
  // finished a run with no status at all, and the held items and counts of the last run unseen.
  sync::record_sync_status(captured->generation, summary, 0, std::nullopt);
  publish_sync_status(*api, sync::sync_status_value(captured->generation));
  auto value = server::cloud_sync::sync_summary_value(summary);
  if (!value) co_return tl::unexpected(unprocessable_error(value.error().message()));
  co_return std::move(*value);
}

}  // namespace tarvo::web_api
