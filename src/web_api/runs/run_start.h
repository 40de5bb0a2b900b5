#pragma once
// Starting a chat run of a conversation, and the detached task that ends every run started here. The start
// occupies the conversation, registers the run, finds its workspace folder and runtime, records it as
// running and spawns the run task; a refusal undoes what was done. The run task runs the turn, reports a
// failed turn to the browsers, finalises the record, frees the conversation, lets its queue move on and
// releases the task-notification wake.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task_fwd.h"
#include "runtime/pending/pending_chat_request.h"
#include "runtime/pending/pending_dispatcher.h"
#include "web_api/runs/run_book.h"
#include "web_api/http/api_error.h"

namespace tarvo::agent_runtime {
struct AgentRuntime;
}
namespace tarvo::runtime::agent {
class TaskNotificationQueue;
}
namespace tarvo::storage {
class AccountHandle;
}

namespace tarvo::web_api {

struct WebApiState;
class HostEventSender;


// The conversation's workspace folder: its bound folder from conv.json, else `defaultFolder` in the data
// home (created). An unsafe id or an unreadable conv.json is the failure. The conv.json read is the one in
// `account`'s store (none: the signed-in account's).
ApiResult<std::filesystem::path> resolve_conversation_workspace(const WebApiState& state,
                                                                const std::string& conversation_id,
                                                                const storage::AccountHandle* account = nullptr);

// The refusal of a start for a conversation deleted since the server started.
inline constexpr const char* kConversationDeletedText = "对话已删除";
// What a run records when the account it began for left (a sign-out, another account's sign-in) before it
// was under way or while it ran.
inline constexpr const char* kRunCutByAccountLeavingText = "账号已退出登录或已切换，本次运行已中止";
// That cause in the conversation, where its page shows a failed turn's reply: in the account's own store, never
// whoever is signed in now. A conversation deleted meanwhile gets nothing. Blocking.
void record_cut_in_conversation(const storage::AccountHandle& account, const std::string& conversation_id);

// The start of every chat run of a conversation, behind the run entry (run_entry.h), the lead resume and
// the wake (see src/README.md). `runtime`: the caller's own runtime for the turn (an employee's); none:
// the conversation's runtime from the cache. `caller_notices_failure`: the caller publishes a failed
// turn's events itself (an employee's run task, with its report), so the page hears them once.
// `account`: the account the run began for (none: the one signed in at its admission); the run uses that
// handle only, to its end, and is cut with kRunCutByAccountLeavingText once that account has left.
async::Task<ApiResult<void>> start_conversation_run(std::shared_ptr<WebApiState> state,
                                                    runtime::pending::PendingChatRequest request);
async::Task<ApiResult<void>> start_conversation_run_with(std::shared_ptr<WebApiState> state,
                                                         runtime::pending::PendingChatRequest request,
                                                         std::shared_ptr<agent_runtime::AgentRuntime> runtime,
                                                         bool caller_notices_failure = false,
                                                         std::shared_ptr<const storage::AccountHandle> account = nullptr);

// The ids the pending queue keeps on file for a request: its run id and its drained batch's items.
std::vector<std::string> request_item_ids(const runtime::pending::PendingChatRequest& request);

// What the run task holds besides the state's collections.
struct RunTaskInputs {
  bool bound_at_start = false;
  std::uint64_t start_generation = 0;
  runtime::pending::PendingChatRequest request;
  std::shared_ptr<agent_runtime::AgentRuntime> runtime;
  std::shared_ptr<runtime::agent::TaskNotificationQueue> notifications;
  bool caller_notices_failure = false;  // the failure events are the caller's to publish
  std::shared_ptr<const storage::AccountHandle> account;  // whose run it is; none: an account-less server
};
// The run task's body; start_conversation_run spawns it detached.
async::Task<void> conversation_run_task(std::shared_ptr<WebApiState> state, RunTaskInputs inputs);

// The run's events when its turn failed: "streaming:error", "streaming:done", "agent:idle".
void publish_turn_failure(const HostEventSender& events, const std::string& conversation_id,
                          const std::string& run_id, const std::string& error);

// The pending queue's dispatcher for drained messages: starts them here ("Web API service stopped" once
// the state is gone); an IM-bound request goes to its platform's connector (dispatch_pending_request).
std::shared_ptr<runtime::pending::PendingDispatcher> make_web_pending_dispatcher(std::weak_ptr<WebApiState> state);

// Fills the state's run slots: the wake's run start, the lead resume, and (when unset) the turn runner.
void install_run_handlers(WebApiState& state);

// The lead resume task: waits up to 40 × 50 ms for the conversation to be free, then starts the resume;
// logs the outcome and marks the lead idle when nothing was started.
async::Task<void> resume_lead_from_inbox(std::weak_ptr<WebApiState> state, std::string session_id,
                                         std::string agent_name, std::string team_name);

}  // namespace tarvo::web_api
