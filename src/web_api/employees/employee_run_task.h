#pragma once
// One employee run after its dispatch: the chat turn in the background while the run's lease is watched,
// the report in the employee's inbox (a "report" for a turn that ended well, an "error" with the page told
// otherwise), the cloud told the execution is done, and every registration of the run given back.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task_fwd.h"
#include "runtime/chat/chat_turn_host.h"
#include "web_api/employees/active_employee_runs.h"
#include "web_api/employees/lease_hold.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::agent_runtime {
struct AgentRuntime;
}
namespace tarvo::storage::file_store {
class FileStore;
}
namespace tarvo::storage {
class AccountHandle;
}

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kLeaseLostStoppedText = "执行租约续期失败，任务已安全停止";
inline constexpr const char* kLeaseLostTimeoutText = "执行租约续期失败，任务停止超时";

struct EmployeeRunTask {
  ActiveEmployeeRunGuard guard;
  std::string prompt;
  std::vector<runtime::chat::ChatAttachmentRef> attachments;
  std::string employee_id;
  std::string employee_name;
  std::string conversation_id;
  std::filesystem::path employees_dir;
  LeaseHold lease;  // none held when the run needs no lease
  std::shared_ptr<agent_runtime::AgentRuntime> runtime;
  std::shared_ptr<storage::file_store::FileStore> file_store;
  std::optional<HostEventSender> host_events;
  // Where the turn is entered, and where the conversation is stopped when the lease is lost; the task
  // never keeps the state alive.
  std::weak_ptr<WebApiState> state;
  async::Clock* clock = nullptr;  // the grace period's; none is the system clock
  // The account the run was dispatched for; its turn runs for it only. None: the one signed in then.
  std::shared_ptr<const storage::AccountHandle> account = nullptr;
};

// The body of the detached task; every outcome goes to the inbox, the host events, the cloud and the log.
async::Task<void> run_employee_task(EmployeeRunTask task);

// For its own tests: the failure entry's summary, the first 280 scalars, none for an empty text.
std::optional<std::string> failure_summary(const std::string& error_text);

}  // namespace tarvo::web_api
