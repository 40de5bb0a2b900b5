#include "server/cloud_sync/cloud_sync_status.h"

#include <mutex>

#include "common/time_text.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "server/cloud_sync/cloud_sync_wakeup.h"
#include "storage/current_user_storage.h"

namespace tarvo::server::cloud_sync {

namespace {

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

SyncCycleSummary idle_sync_summary(std::string mode) {
  SyncCycleSummary summary;
  summary.mode = std::move(mode);
  return summary;
}

void CloudSyncStatusRecord::record(std::uint64_t generation, std::optional<SyncCycleSummary> summary,
                                   std::uint32_t consecutive_failures,
                                   std::optional<std::string> last_error) {
  const std::string now = format_rfc3339(clock_->wall_now());
  std::unique_lock lock(mutex_);
  std::optional<std::string> mode;
  if (summary) {
    mode = summary->mode;
  } else if (recorded_ && status_.generation == generation) {
    mode = status_.mode;
  }
  status_ = CloudSyncStatus{
      std::move(mode), std::move(summary), consecutive_failures, std::move(last_error), now, generation};
  recorded_ = true;
}

std::optional<std::string> CloudSyncStatusRecord::mode_for(std::uint64_t generation) const {
  std::shared_lock lock(mutex_);
  if (!recorded_ || status_.generation != generation) return std::nullopt;
  return status_.mode;
}

void CloudSyncStatusRecord::note_run_failure(std::uint64_t generation, std::string message,
                                             std::optional<std::string> details) {
  const std::string now = format_rfc3339(clock_->wall_now());
  std::unique_lock lock(mutex_);
  run_failure_ = RunFailure{generation, std::move(message), std::move(details), now};
  failure_known_for_ = generation;
}

void CloudSyncStatusRecord::clear_run_failure(std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  if (run_failure_ && run_failure_->generation == generation) run_failure_.reset();
  failure_known_for_ = generation;
}

std::optional<CloudSyncStatusRecord::RunFailure> CloudSyncStatusRecord::run_failure(
    std::uint64_t generation) const {
  std::shared_lock lock(mutex_);
  if (run_failure_ && run_failure_->generation == generation) return run_failure_;
  return std::nullopt;
}

void CloudSyncStatusRecord::restore_run_failure(std::uint64_t generation, std::optional<RunFailure> failure) {
  std::unique_lock lock(mutex_);
  if (failure_known_for_ == generation) return;
  failure_known_for_ = generation;
  if (failure) run_failure_ = std::move(failure);
}

bool CloudSyncStatusRecord::run_failure_known(std::uint64_t generation) const {
  std::shared_lock lock(mutex_);
  return failure_known_for_ == generation;
}

nlohmann::json CloudSyncStatusRecord::value(std::uint64_t generation) const {
  CloudSyncStatus copy;
  std::optional<RunFailure> failure;
  {
    std::shared_lock lock(mutex_);
    if (recorded_ && status_.generation == generation) copy = status_;
    if (run_failure_ && run_failure_->generation == generation) failure = run_failure_;
  }
  nlohmann::json result = nullptr;
  if (copy.result) {
    auto summary = sync_summary_value(*copy.result);
    if (!summary) return nlohmann::json::object();
    result = std::move(*summary);
  }
  nlohmann::json out = nlohmann::json::object();
  out["mode"] = optional_text(copy.mode);
  out["result"] = std::move(result);
  out["consecutiveFailures"] = copy.consecutive_failures;
  out["lastError"] = optional_text(copy.last_error);
  out["updatedAt"] = optional_text(copy.updated_at);
  if (failure) {
    out["lastRunFailure"] = {{"message", failure->message}, {"at", failure->at}};
    if (failure->details) out["lastRunFailure"]["details"] = *failure->details;
  }
  return out;
}

CloudSyncStatusRecord& cloud_sync_status() {
  static CloudSyncStatusRecord record;
  return record;
}

void record_sync_status(std::uint64_t generation, std::optional<SyncCycleSummary> summary,
                        std::uint32_t consecutive_failures, std::optional<std::string> last_error) {
  cloud_sync_status().record(generation, std::move(summary), consecutive_failures, std::move(last_error));
}

nlohmann::json sync_status_value(std::uint64_t generation) { return cloud_sync_status().value(generation); }

void note_sync_run_failure(std::uint64_t generation, std::string message, std::optional<std::string> details) {
  cloud_sync_status().note_run_failure(generation, std::move(message), std::move(details));
}

std::string skipped_items_text(const std::vector<SkippedSyncItem>& skipped) {
  if (skipped.empty()) return {};
  const SkippedSyncItem& first = skipped.front();
  return "有 " + std::to_string(skipped.size()) + " 个项目未能同步，下次同步时将重试：" + first.category +
         " " + first.logical_key + "：" + first.reason;
}

std::optional<std::string> skipped_items_details(const std::vector<SkippedSyncItem>& skipped) {
  std::string out;
  for (const auto& item : skipped) {
    if (item.details.empty()) continue;
    if (!out.empty()) out += "\n";
    out += item.category + " " + item.logical_key + ": " + item.details;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void clear_sync_run_failure(std::uint64_t generation) { cloud_sync_status().clear_run_failure(generation); }

std::filesystem::path run_failure_file(const std::filesystem::path& user_root) {
  return user_root / "cloud-storage" / "last-run-failure.json";
}

namespace {

constexpr const char* kStatusLogTarget = "app_lib::server::cloud_sync";

Status write_run_failure(const std::filesystem::path& path,
                         const CloudSyncStatusRecord::RunFailure& failure) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(platform::os_error(ec.value()));
  nlohmann::json record{{"message", failure.message}, {"at", failure.at}};
  if (failure.details) record["details"] = *failure.details;
  std::filesystem::path temporary = path;
  temporary.replace_extension("json.tmp");
  {
    auto file = platform::File::create_truncate(temporary);
    if (!file) return fail(file.error());
    if (auto written = file->write_all(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        !written)
      return written;
  }
  return platform::replace_file(temporary, path);
}

}  // namespace

void keep_run_failure_with_account(const storage::CurrentUserStorage& storage, std::uint64_t generation) {
  const auto failure = cloud_sync_status().run_failure(generation);
  auto guard = storage.read_guard();
  const storage::UserScope* scope = guard.scope();
  if (scope == nullptr || storage.scope_generation() != generation) return;
  const auto path = run_failure_file(scope->user_root);
  if (!failure) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return;
  }
  // Losing it only loses what a restart would show; the run's own answer and status said it already.
  if (auto written = write_run_failure(path, *failure); !written)
    TLOG_WARN(kStatusLogTarget, "[cloud-sync] keeping the last run failure failed: {}",
              written.error().full_text());
}

void restore_run_failure_of_account(const storage::CurrentUserStorage& storage, std::uint64_t generation) {
  auto guard = storage.read_guard();
  const storage::UserScope* scope = guard.scope();
  if (scope == nullptr || storage.scope_generation() != generation) return;
  auto text = platform::read_file_bytes(run_failure_file(scope->user_root), 64 * 1024);
  const auto record = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  if (!record.is_object() || !record.contains("message") || !record["message"].is_string() ||
      record["message"].get_ref<const std::string&>().empty()) {
    cloud_sync_status().restore_run_failure(generation, std::nullopt);
    return;
  }
  CloudSyncStatusRecord::RunFailure failure;
  failure.generation = generation;
  failure.message = record["message"].get<std::string>();
  if (record.contains("details") && record["details"].is_string())
    failure.details = record["details"].get<std::string>();
  if (record.contains("at") && record["at"].is_string()) failure.at = record["at"].get<std::string>();
  cloud_sync_status().restore_run_failure(generation, std::move(failure));
}

void restore_run_failure_once(const storage::CurrentUserStorage& storage, std::uint64_t generation) {
  if (cloud_sync_status().run_failure_known(generation)) return;
  restore_run_failure_of_account(storage, generation);
}

nlohmann::json new_sync_status(CloudSyncStatusRecord& status, async::Notify& wakeup, std::uint64_t generation,
                               std::string mode) {
  status.record(generation, idle_sync_summary(std::move(mode)), 0, std::nullopt);
  wakeup.notify_one();
  return status.value(generation);
}

nlohmann::json new_sync_status(std::uint64_t generation, std::string mode) {
  return new_sync_status(cloud_sync_status(), cloud_sync_wakeup(), generation, std::move(mode));
}

}  // namespace tarvo::server::cloud_sync
