#pragma once
// The builtin agents' tool lists as the tool descriptors give them, for whoever builds the agent registry.
#include "runtime/agent/builtin_agents.h"

namespace tarvo::runtime::tools {

runtime::agent::BuiltinAgentTools builtin_agent_tools();

}  // namespace tarvo::runtime::tools
