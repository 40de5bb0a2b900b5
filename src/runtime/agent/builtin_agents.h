#pragma once
// The three agent definitions that exist without any user file. They are registered first, so a user
// file with the same name replaces one of them entirely.
#include <vector>

#include "runtime/agent/agent_definition.h"

namespace tarvo::runtime::agent {

// "daily_assistant_agent", "general-purpose", "explore", in that order.
std::vector<AgentDefinition> builtin_agent_definitions();

}  // namespace tarvo::runtime::agent
