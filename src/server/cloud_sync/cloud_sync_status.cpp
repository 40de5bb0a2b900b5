#include "server/cloud_sync/cloud_sync_status.h"

#include <mutex>

#include "common/time_text.h"
#include "server/cloud_sync/cloud_sync_wakeup.h"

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
}

void CloudSyncStatusRecord::clear_run_failure(std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  if (run_failure_ && run_failure_->generation == generation) run_failure_.reset();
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
