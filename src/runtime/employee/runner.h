#pragma once
// The employee scheduler: once a minute (first tick at once, missed ticks made up back to back) it claims
// the signed-in user's due employees in employee.json, moving each record's nextRunAt past the pass time
// before anything runs, and hands the claimed fire times one at a time to its EmployeeDispatcher. A fire
// time the dispatcher could not start is put back into the record; one the cloud refused for a skewed
// device clock is put back and held in memory for 5, 10, 20, 30, 30 … minutes. Missed fire times give one
// run, for the earliest of them, with a note saying how many were skipped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/employee/cron.h"
#include "runtime/employee/employee_record.h"

namespace tarvo::storage {
class AccountHandle;
class UserPathsProvider;
}

namespace tarvo::runtime::employee {

class EmployeeStore;

enum class EmployeeTriggerKind { Scheduled, OnDemand };
// "cron" or "on-demand", as the run request writes it.
std::string_view trigger_kind_name(EmployeeTriggerKind kind);

// The dispatcher's answer for one fire time (a failure is the Result's error).
struct EmployeeDispatchOutcome {
  enum class Kind { Started, AlreadyCompleted, Held, Deferred };
  Kind kind = Kind::Started;
  std::string conversation_id;  // Started only

  static EmployeeDispatchOutcome started(std::string conversation_id) {
    return {Kind::Started, std::move(conversation_id)};
  }
  static EmployeeDispatchOutcome already_completed() { return {Kind::AlreadyCompleted, {}}; }
  static EmployeeDispatchOutcome held() { return {Kind::Held, {}}; }
  static EmployeeDispatchOutcome deferred() { return {Kind::Deferred, {}}; }
};

// Starts one employee run for a fire time: takes the cloud execution lease of that fire time and starts the
// run, as the account of the pass that claimed it (its handle, used to the run's end). Implemented by the
// web API's application state.
class EmployeeDispatcher {
 public:
  virtual ~EmployeeDispatcher() = default;
  virtual async::Task<Result<EmployeeDispatchOutcome>> dispatch_employee(
      EmployeeRecord employee, UtcTime fire_at, std::optional<std::string> prompt_override,
      std::optional<std::string> catchup_info, EmployeeTriggerKind trigger,
      std::vector<nlohmann::json> attachments, std::shared_ptr<const storage::AccountHandle> account) = 0;
};

// One claimed fire time.
struct DueOccurrence {
  EmployeeRecord record;  // as written back by the claim
  UtcTime scheduled_for{};
  std::uint32_t occurrence_count = 1;
};

// A fire time refused for clock skew, remembered in memory until `retry_at`.
struct ClockSkewDeferral {
  UtcTime scheduled_for{};
  UtcTime record_updated_at{};
  UtcTime retry_at{};
  std::uint32_t attempt = 1;
};

// The fire times of `schedule` from `first` through `until`, both included (1 when `first` lies after it).
// Walks them one by one, so the count is exactly what the schedule gives, skipped and repeated wall-clock
// minutes included.
std::uint32_t count_missed_fire_times(const CronSchedule& schedule, UtcTime first, UtcTime until,
                                      const date::time_zone* zone);
// "（补跑，本次触发时间：YYYY-MM-DD HH:MM，跳过了 N 次）" for two or more fire times, else nothing.
std::optional<std::string> catch_up_note(UtcTime scheduled_for, std::uint32_t occurrence_count);
// 5 minutes doubled per attempt after the first (at most three times), capped at 30.
std::chrono::minutes clock_skew_pause(std::uint32_t attempt);
// "2026-05-07 01:00:00 UTC", the scheduler's log form of an instant.
std::string scheduler_log_instant(UtcTime t);

struct ClaimOutcome {
  std::vector<DueOccurrence> due;  // claimed, in folder order
  std::optional<Error> failure;    // the walk stopped here; `due` holds what was claimed before
};
// The claim walk of one pass under the store's lock: every active, cron-enabled employee with a parsable
// cron and a nextRunAt at or before `pass_time`, not in `held`, is moved on to the next fire time after
// `pass_time` (nothing when there is none) and written back into the same employee.json. `now` stamps
// updatedAt at each write. Blocking.
ClaimOutcome claim_due_occurrences(const EmployeeStore& store, UtcTime pass_time,
                                   const std::set<std::string>& held, const date::time_zone* zone,
                                   const std::function<UtcTime()>& now);

struct EmployeeSchedulerOptions {
  // The zone cron schedules are read in; null is the machine's local zone.
  const date::time_zone* zone = nullptr;
};

class EmployeeScheduler {
 public:
  static constexpr std::chrono::seconds kPeriod{60};

  EmployeeScheduler(std::shared_ptr<const storage::UserPathsProvider> storage,
                    std::shared_ptr<EmployeeDispatcher> dispatcher,
                    async::Clock& clock = async::system_clock(), EmployeeSchedulerOptions options = {});

  // Pass after pass on the timer until the task is aborted.
  async::Task<void> run();
  // One pass: prune, claim, dispatch one at a time, keep the clock-skew table.
  async::Task<void> run_pass();
  // Passes finished so far (a test waits on it).
  std::uint64_t passes() const { return passes_.load(); }
  // A copy of the clock-skew table (tests read it between passes).
  std::map<std::string, ClockSkewDeferral> clock_skew_table() const;

 private:
  async::Task<void> dispatch_one(std::shared_ptr<EmployeeStore> store, DueOccurrence due, UtcTime pass_time,
                                 std::shared_ptr<const storage::AccountHandle> account);

  std::shared_ptr<const storage::UserPathsProvider> storage_;
  std::shared_ptr<EmployeeDispatcher> dispatcher_;
  async::Clock* clock_;
  EmployeeSchedulerOptions options_;
  std::optional<std::filesystem::path> last_employees_dir_;
  mutable std::mutex table_mutex_;  // the table is the task's own; the lock only serves clock_skew_table()
  std::map<std::string, ClockSkewDeferral> skew_;
  std::atomic<std::uint64_t> passes_{0};
};

// The task body the web API server starts once: passes on the real clock in the machine's zone, forever.
async::Task<void> run_employee_scheduler(std::shared_ptr<const storage::UserPathsProvider> storage,
                                         std::shared_ptr<EmployeeDispatcher> dispatcher);

}  // namespace tarvo::runtime::employee
