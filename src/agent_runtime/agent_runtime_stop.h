#pragma once
// Stopping the session of a conversation's agent runtime: its running turn is cancelled, every question
// it waits for is answered as cancelled, its sub-agent and teammate state is cleared in the background and
// its model stream is cancelled. Nothing waits for the turn to end.
#include <cstddef>
#include <string>

#include "runtime/session/run_chat_request.h"

namespace tarvo::runtime {
namespace run { class InteractionControlPlane; class RuntimeRunRegistry; }
namespace session { struct SessionRuntime; }
}  // namespace tarvo::runtime

namespace tarvo::agent_runtime {

struct AgentRuntime;

// Answers every pending interaction of the session with the cancel `reason` and returns how many there
// were; interactions whose waiting turn is gone are removed all the same.
std::size_t cancel_interactions_for_session(runtime::run::InteractionControlPlane& interactions,
                                            const std::string& session_id, const std::string& reason);

// Each store is locked only for its own step, in this order: the turn's cancellation handle (cancelled as
// a user stop), the pending permission requests, the pending interactions, the background clean-up of the
// team registries (only when one is configured), the streaming task. Runs on a thread of the runtime
// (the clean-up is spawned on it) and never suspends.
runtime::session::SessionStopCounts stop_conversation_session(std::shared_ptr<runtime::session::SessionRuntime> session,
                                                     runtime::run::RuntimeRunRegistry* runs,
                                                     const std::string& conversation_id);

// Stops the session of the runtime's conversation (the stop above, on the runtime's session and run
// registry). The runtime stays usable: a later run of the conversation starts afresh.
void cancel_pending_requests_on_stop(const AgentRuntime& agent);

}  // namespace tarvo::agent_runtime
