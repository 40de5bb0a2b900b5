#include "server/turn_host/turn_run_suspension.h"

#include "common/async/task.h"
#include "llm/agent_run_error.h"

namespace tarvo::server::turn_host {

async::Task<runtime::chat::HostResult<void>> TurnRunSuspension::suspend_active_run(
    std::string conversation_id, std::string run_id) {
  if (!suspension_) co_return tl::unexpected(llm::AgentRunError::persistence(kSuspendChangedText));
  Status done = suspension_->suspend_active_run(conversation_id, run_id, kHumanInteractionSuspensionReason);
  if (!done) co_return tl::unexpected(llm::AgentRunError::persistence(done.error().message()));
  co_return runtime::chat::HostResult<void>{};
}

async::Task<runtime::chat::HostResult<void>> TurnRunSuspension::resume_suspended_run(
    std::string conversation_id, std::string run_id, runtime::cancellation::CancellationHandle cancel) {
  if (cancel && cancel->state.load() != 0) co_return runtime::chat::HostResult<void>{};
  if (!suspension_) co_return tl::unexpected(llm::AgentRunError::persistence(kResumeChangedText));
  Status done = suspension_->resume_suspended_run(nullptr, conversation_id, run_id);
  if (!done) co_return tl::unexpected(llm::AgentRunError::persistence(done.error().message()));
  co_return runtime::chat::HostResult<void>{};
}

}  // namespace tarvo::server::turn_host
