/*
 * Turns a tool's pending question into an interaction request by copying it field by field; the
 * source stays unchanged, and fields not assigned here keep their defaults.
 */
#include "runtime/session/tool_interaction.h"

namespace tarvo::runtime::session {

run::InteractionRequest interaction_request_from_tool(const tools::PendingUserInteraction& asked) {
  run::InteractionRequest request;
  request.interaction_id = asked.interaction_id;
  request.conversation_id = asked.conversation_id;
  request.run_id = asked.run_id;
  request.tool_call_id = asked.tool_call_id;
  request.tool_name = asked.tool_name;
  request.kind = asked.kind;
  request.payload = asked.payload;
  return request;
}

}  // namespace tarvo::runtime::session
