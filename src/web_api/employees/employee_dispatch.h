#pragma once
// Giving a digital employee one run: may it work now (conflict copy, lease, busy, archived, attachments),
// a fresh conversation stamped as the employee's, the dispatch prompt, lastRunAt, the registration as the
// employee's active run, then the detached run task. Answers the conversation id once the task is started,
// or {"executionLeaseStatus": ...} when a scheduled run must not start, or the refusal.
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/async/task_fwd.h"
#include "common/time_text.h"
#include "web_api/http/api_error.h"

namespace tarvo::runtime::employee {
class EmployeeDispatcher;
}
namespace tarvo::storage {
class AccountHandle;
}

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kEmployeeBusyText = "该员工正在处理中";
inline constexpr const char* kEmployeeArchivedText = "员工已解雇，恢复后才能派活";
// A dispatch whose account left (a sign-out, another account's sign-in) before its run was under way.
inline constexpr const char* kEmployeeRunCutByAccountLeavingText = "账号已退出登录或已切换，已中止旧账号的员工派活";

// "2025-03-04 09:05 UTC".
std::string format_fire_time_utc(UtcTime fire_at);
// "[按需派活]", or "[定时触发] 触发时间：" and the fire time.
std::string employee_trigger_line(bool cron, UtcTime fire_at);
// "fireAt" as an RFC 3339 date-time ("T", "t" or a space between date and time), else `now`.
UtcTime read_fire_at(const nlohmann::json& args, UtcTime now);

// Arguments: {"id", "triggerKind", "fireAt", "catchupInfo", "promptOverride", "attachments"}. The run is the
// account's of `account` (none: the one signed in as it is asked for) from its first step to its end.
async::Task<ApiResult<nlohmann::json>> dispatch_employee_run(
    nlohmann::json args, std::shared_ptr<WebApiState> state,
    std::shared_ptr<const storage::AccountHandle> account = nullptr);

// The employee scheduler's way into the dispatch; holds the state weakly.
std::shared_ptr<runtime::employee::EmployeeDispatcher> make_employee_dispatcher(std::weak_ptr<WebApiState> state);

}  // namespace tarvo::web_api
