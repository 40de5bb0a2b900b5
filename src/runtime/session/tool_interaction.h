#pragma once
// The control plane's record of a question a tool asked (the tool's request, minus the call it replays).
#include "runtime/run/interaction_control_plane.h"
#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::session {

run::InteractionRequest interaction_request_from_tool(const tools::PendingUserInteraction& asked);

}  // namespace tarvo::runtime::session
