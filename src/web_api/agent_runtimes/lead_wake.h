#pragma once
// The functions through which the account's agent services start a turn for an idle team lead: the lead
// wake function (a teammate's message), the task-notification dispatcher and the resume spawn function
// (results of background work). Each holds the server state weakly, so none keeps it alive.
#include <memory>
#include <string>

#include "common/async/task_fwd.h"
#include "runtime/agent/task_notification_wake.h"
#include "web_api/runs/resume_request.h"

namespace tarvo::runtime::agent {
struct AgentRuntimeServices;
}

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kResumeFromTaskNotification = "__resume_from_task_notification__";

// Installs the three functions (each slot takes only the first), advances the wake binding's generation
// and drops the wake requests queued for earlier services.
async::Task<void> install_lead_wake_handlers(
    std::shared_ptr<WebApiState> state, std::shared_ptr<const runtime::agent::AgentRuntimeServices> services);

// The resume request for a conversation, under a new run id.
ResumeRequest resume_request(std::string conversation_id);

// The resume spawn function install_lead_wake_handlers offers the wake binding: its task takes the reset
// lock, checks that the binding still serves the current services at `generation` (else a failure), and
// starts the resume: started, busy ("该对话正在处理中", retried by the wake) or failed.
runtime::agent::WakeSpawnFn resume_spawn_fn(std::weak_ptr<WebApiState> state);

}  // namespace tarvo::web_api
