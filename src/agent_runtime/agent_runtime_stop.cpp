/*
 * Stops what a conversation has in progress: its running turn, the requests waiting for an answer
 * and its streaming task, in that order. The turn's handle comes from the session's map, the
 * streaming task from the run registry, and both are looked up by conversation id. A missing
 * handle or registry just skips its step, but the session must exist, which the AgentRuntime entry
 * point checks first.
 */
#include "agent_runtime/agent_runtime_stop.h"

#include <mutex>

#include "agent_runtime/agent_runtime.h"

#include "runtime/cancellation/cancellation.h"
#include "runtime/run/gateway_runs.h"
#include "runtime/run/run_registry.h"
#include "runtime/run/interaction_control_plane.h"
#include "runtime/session/session_runtime.h"

namespace tarvo::agent_runtime {

// The session id serves as the conversation id here; of the outcome only the number removed is
// passed on.
std::size_t cancel_interactions_for_session(runtime::run::InteractionControlPlane& interactions,
                                            const std::string& session_id, const std::string& reason) {
  return interactions.cancel_conversation_interactions_counted(session_id, reason).removed;
}

// The counts come from the pending-request step alone: a cancelled turn or streaming task adds
// nothing to them here.
runtime::session::SessionStopCounts stop_conversation_session(std::shared_ptr<runtime::session::SessionRuntime> session,
                                                     runtime::run::RuntimeRunRegistry* runs,
                                                     const std::string& conversation_id) {
  runtime::cancellation::CancellationHandle turn;
  {
    std::lock_guard lock(session->session_handles_mutex);
    if (auto it = session->session_handles.find(conversation_id); it != session->session_handles.end()) {
      // Copies the handle and leaves the entry in the map. With no entry, `turn` stays empty and
      // the cancel below is skipped.
      turn = it->second;
    }
  }
  // Cancelled outside the map's lock: cancelling wakes the turn's waits.
  if (turn) runtime::cancellation::cancel_handle_with_reason(turn, runtime::cancellation::CancellationReason::UserCancelled);
  // The permission and interaction answers and the background clean-up, each under its own store's lock.
  runtime::session::SessionStopCounts counts = runtime::session::cancel_pending_requests_on_stop(session, conversation_id);
  if (runs) runtime::run::cancel_streaming_task(*runs, conversation_id);
  return counts;
}

// Without a session there are no handles or pending requests to reach, so only the streaming task
// is cancelled. The function of the same name called above belongs to runtime::session, so this
// does not recurse.
void cancel_pending_requests_on_stop(const AgentRuntime& agent) {
  if (!agent.session) {
    if (agent.run_registry) runtime::run::cancel_streaming_task(*agent.run_registry, agent.conversation_id);
    return;
  }
  (void)stop_conversation_session(agent.session, agent.run_registry.get(), agent.conversation_id);
}

}  // namespace tarvo::agent_runtime
