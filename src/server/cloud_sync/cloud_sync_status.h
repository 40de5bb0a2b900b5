#pragma once
// How cloud sync is doing, as the user sees it: one process-wide record (mode, last result, failures in a
// row, last error, when it changed) tagged with the account generation it was recorded for, so another
// account reads the blank status instead. Read by GET /cloud-storage/status and sent as
// "cloud-sync:status".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/clock.h"
#include "common/async/notify.h"
#include "server/cloud_sync/sync_cycle_summary.h"

namespace tarvo::storage {
class CurrentUserStorage;
}

namespace tarvo::server::cloud_sync {

inline constexpr const char* kSyncStatusEvent = "cloud-sync:status";

struct CloudSyncStatus {
  std::optional<std::string> mode;
  std::optional<SyncCycleSummary> result;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> updated_at;  // RFC 3339 UTC, "+00:00"
  std::uint64_t generation = 0;
};

// A summary with the mode, every count 0, nothing pending, not deferred.
SyncCycleSummary idle_sync_summary(std::string mode);

class CloudSyncStatusRecord {
 public:
  explicit CloudSyncStatusRecord(async::Clock& clock = async::system_clock()) : clock_(&clock) {}

  // Replaces the record; without a summary the mode stays only for the same generation.
  void record(std::uint64_t generation, std::optional<SyncCycleSummary> summary,
              std::uint32_t consecutive_failures, std::optional<std::string> last_error);
  // The record as that generation sees it, keys sorted; the blank status for another generation.
  nlohmann::json value(std::uint64_t generation) const;
  // The stored mode when the record belongs to the generation.
  std::optional<std::string> mode_for(std::uint64_t generation) const;
  // What went wrong in the latest run as the user should see it, kept beside the record: a failed manual
  // run leaves the record as it was, and a run that skipped items is still a success there. Shown in the
  // value as "lastRunFailure" {"message", "details"?, "at"} until a later run clears it; absent when there
  // is none. The message is the user's sentence, the details the raw text behind it.
  void note_run_failure(std::uint64_t generation, std::string message,
                        std::optional<std::string> details = std::nullopt);
  void clear_run_failure(std::uint64_t generation);
  // The run failure kept for the generation, to be stored with the account; and one read back at start
  // with its own time.
  struct RunFailure {
    std::uint64_t generation = 0;
    std::string message;
    std::optional<std::string> details;
    std::string at;
  };
  std::optional<RunFailure> run_failure(std::uint64_t generation) const;
  // Taken only while nothing was noted, cleared or read back for that generation yet: a run's word since
  // the start is newer than what the file says.
  void restore_run_failure(std::uint64_t generation, std::optional<RunFailure> failure);
  bool run_failure_known(std::uint64_t generation) const;

 private:
  async::Clock* clock_;
  mutable std::shared_mutex mutex_;
  CloudSyncStatus status_;
  bool recorded_ = false;
  std::optional<RunFailure> run_failure_;
  std::optional<std::uint64_t> failure_known_for_;  // the generation noted, cleared or read back
};

// The process's one status.
CloudSyncStatusRecord& cloud_sync_status();

void record_sync_status(std::uint64_t generation, std::optional<SyncCycleSummary> summary,
                        std::uint32_t consecutive_failures, std::optional<std::string> last_error);
nlohmann::json sync_status_value(std::uint64_t generation);
void note_sync_run_failure(std::uint64_t generation, std::string message,
                           std::optional<std::string> details = std::nullopt);
// The note for a run that went past items it could not apply: how many, and the first one's reason.
std::string skipped_items_text(const std::vector<SkippedSyncItem>& skipped);
// The raw texts behind those reasons, one line per item; none when there are none.
std::optional<std::string> skipped_items_details(const std::vector<SkippedSyncItem>& skipped);
void clear_sync_run_failure(std::uint64_t generation);
// The latest run's failure outlives the process: kept in the account's folder
// (<user root>/cloud-storage/last-run-failure.json) from the failed run until a run succeeds, and read back
// into the status when the account's status is set up at start. Blocking (file work under the storage's
// read lock, for the account of that generation only).
void keep_run_failure_with_account(const storage::CurrentUserStorage& storage, std::uint64_t generation);
void restore_run_failure_of_account(const storage::CurrentUserStorage& storage, std::uint64_t generation);
// The same once per generation, for a reader of the status that may come before the periodic start.
void restore_run_failure_once(const storage::CurrentUserStorage& storage, std::uint64_t generation);
std::filesystem::path run_failure_file(const std::filesystem::path& user_root);
// Records the idle status of the mode, wakes the periodic sync and returns the status.
nlohmann::json new_sync_status(std::uint64_t generation, std::string mode);
nlohmann::json new_sync_status(CloudSyncStatusRecord& status, async::Notify& wakeup, std::uint64_t generation,
                               std::string mode);

}  // namespace tarvo::server::cloud_sync
