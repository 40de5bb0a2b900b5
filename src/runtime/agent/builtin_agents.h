#pragma once
// The three agent definitions that exist without any user file. They are registered first, so a user
// file with the same name replaces one of them entirely.
#include <string>
#include <vector>

#include "runtime/agent/agent_definition.h"

namespace tarvo::runtime::agent {

// The tools the builtin agents are given, each list in its order. The tools' descriptors say which agent
// gets which; they sit above this layer, so whoever builds the agent registry hands the lists in
// (tools::builtin_agent_tools()).
struct BuiltinAgentTools {
  std::vector<std::string> daily_assistant;
  std::vector<std::string> explore;
};

// "daily_assistant_agent", "general-purpose", "explore", in that order.
std::vector<AgentDefinition> builtin_agent_definitions(BuiltinAgentTools tools);

}  // namespace tarvo::runtime::agent
