/*
 * Builds the pending request of one turn by moving the caller's fields into it, so the turn is
 * used up by the call.
 */
#include "agent_runtime/chat_turn_request.h"

#include <utility>

#include "agent_runtime/agent_runtime.h"

namespace tarvo::agent_runtime {

runtime::pending::PendingChatRequest chat_request_for_turn(const AgentRuntime& agent, ChatTurnRequest turn) {
  runtime::pending::PendingChatRequest request = runtime::pending::new_pending_chat_request(
      agent.conversation_id, std::move(turn.message), std::move(turn.attachments));
  request.agent_name = std::move(turn.agent_name);
  request.channel_hint = std::move(turn.channel_hint);
  // The output binding, origin and permission mode are assigned just when the turn carries one;
  // otherwise the request keeps what new_pending_chat_request gave it.
  if (turn.output_binding) request.output_binding = std::move(*turn.output_binding);
  if (turn.origin) request.origin = std::move(*turn.origin);
  request.message_metadata = std::move(turn.message_metadata);
  request.reasoning_mode = turn.reasoning_mode;
  request.client_message_id = std::move(turn.client_message_id);
  if (turn.permission_mode) request.permission_mode = *turn.permission_mode;
  return request;
}

}  // namespace tarvo::agent_runtime
