#pragma once
// How a lead's or a teammate's turn gets the team state into its tool context: the three registries go in
// together or not at all, the lead idle supervisor and the cancellation registry each when they exist.
// Sub-agent and headless turns are given none of them.
#include "runtime/agent/agent_runtime_services.h"
#include "runtime/tools/tool_context.h"

namespace tarvo::runtime::worker {

tools::ToolExecutionContext wire_team_context(tools::ToolExecutionContext context,
                                              const runtime::agent::AgentRuntimeServices& services);

}  // namespace tarvo::runtime::worker
