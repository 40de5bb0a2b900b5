#pragma once
// One firing of a schedule as one chat turn in a new conversation: the conflict-copy and lease checks, the
// conversation, the "running" occurrence line, the prompt and the run start (execute_schedule_run), and
// the watcher that writes the firing's final line once the turn ends (watch_schedule_run).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/agenda/agenda_item.h"
#include "runtime/agenda/agenda_runner.h"
#include "runtime/events/runtime_event.h"
#include "web_api/http/api_error.h"

namespace tarvo::storage {
class AccountHandle;
class UserPathsProvider;
}
namespace tarvo::runtime::employee {
struct EmployeeRecord;
class EmployeeStore;
}

namespace tarvo::web_api {

struct WebApiState;

enum class LeaseAcquisition { NotRequired, Acquired, AlreadyCompleted, Held, ScheduledTimeTooFar };

struct ExecutionLease {
  std::string resource_type;
  std::string resource_id;
  std::string token;
};

struct LeaseAnswer {
  LeaseAcquisition kind = LeaseAcquisition::NotRequired;
  std::optional<ExecutionLease> lease;  // Acquired only
};

// The cloud's say on who runs a record. Until records run under cloud leases the default answers
// NotRequired for everything; tests script the other answers.
class ExecutionLeases {
 public:
  virtual ~ExecutionLeases() = default;
  // `account`: the account whose work asks; its key and folder are the ones used.
  virtual async::Task<Result<LeaseAnswer>> acquire(std::string resource_type, std::string resource_id,
                                                   std::optional<runtime::agenda::UtcTime> scheduled_for,
                                                   std::shared_ptr<const storage::AccountHandle> account);
  virtual async::Task<void> release(ExecutionLease lease);
  virtual async::Task<Status> complete(ExecutionLease lease);
  // Done when the lease's renewal stopped (the lease is lost); never while it is healthy.
  virtual async::Task<void> wait_stop(ExecutionLease lease);
};

// The state's leases, or the default one when none was set.
std::shared_ptr<ExecutionLeases> execution_leases(const WebApiState& state);

// "冲突副本已暂停，解决冲突后才能执行" when the record's conflict marker exists. Blocking.
Status check_execution_conflict_copy(const storage::UserPathsProvider& storage, std::string_view kind,
                                     std::string_view record_id);

// The failure text of a turn's completion, or none for a success.
std::optional<std::string> turn_failure_text(const runtime::events::TurnOutcome& outcome);
// The same from a "turn:completed" payload, as the page reads it.
std::optional<std::string> turn_failure_text(const nlohmann::json& payload);

// The prompt of an item without an employee record.
std::string plain_schedule_prompt(const runtime::agenda::AgendaItem& item, runtime::agenda::ScheduleTrigger trigger);
// "定时任务「title」" and the trigger's label.
std::string schedule_heading(const runtime::agenda::AgendaItem& item, runtime::agenda::ScheduleTrigger trigger);

// The dispatch prompt of the employee with the skill listing, under the registry's lock. Blocking.
ApiResult<std::string> build_employee_prompt_with_skills(const WebApiState& state,
                                                         const runtime::employee::EmployeeRecord& employee,
                                                         const std::string& heading,
                                                         const std::optional<std::string>& catchup_note,
                                                         const std::optional<std::string>& prompt_override,
                                                         const std::filesystem::path& employees_dir,
                                                         const storage::UserPathsProvider* account = nullptr);
// The record, or none when there is no store or it cannot be loaded. Blocking.
std::optional<runtime::employee::EmployeeRecord> load_employee_if_present(
    const std::optional<runtime::employee::EmployeeStore>& store, const std::string& id);
// The firing's prompt before any delivery appendix: the organizer's dispatch prompt when it has a record,
// else the plain one. Blocking.
ApiResult<std::string> schedule_prompt(const WebApiState& state, const runtime::agenda::AgendaItem& item,
                                       runtime::agenda::ScheduleTrigger trigger,
                                       const std::filesystem::path& employees_dir,
                                       const storage::UserPathsProvider* account = nullptr);

// What a firing records when its account left (a sign-out, another account's sign-in) before its run was
// under way, or while the run was and cut it short: the item is then not spent, it fires again once that
// account is signed in.
inline constexpr std::string_view kFiringCutByAccountLeavingText =
    "账号已退出登录或已切换，本次执行已中止，将在该账号重新登录后补执行";

// The occurrence id once the turn is started, the empty text when the cloud reports the planned firing as
// already done, or the refusal. The firing is the account's of `account` (none: the one signed in as it
// starts) to its end; once that account leaves it stops with kFiringCutByAccountLeavingText.
async::Task<ApiResult<std::string>> execute_schedule_run(
    std::shared_ptr<WebApiState> state, runtime::agenda::AgendaItem item, runtime::agenda::UtcTime planned,
    runtime::agenda::UtcTime start, runtime::agenda::ScheduleTrigger trigger,
    std::shared_ptr<const storage::AccountHandle> account = nullptr);

// The agenda runner's executor over the state.
std::shared_ptr<runtime::agenda::AgendaRunExecutor> start_scheduled_agenda_run(std::weak_ptr<WebApiState> state);

}  // namespace tarvo::web_api
