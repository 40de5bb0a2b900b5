/*
 * Fills the daily_assistant and explore tool lists by asking builtin_agent_tool_names for the
 * names behind the matching BuiltinAgentSlots member.
 */
#include "runtime/tools/builtin_agent_tools.h"

#include "runtime/tools/tool_descriptor.h"

namespace tarvo::runtime::tools {

runtime::agent::BuiltinAgentTools builtin_agent_tools() {
  return {.daily_assistant = builtin_agent_tool_names(&BuiltinAgentSlots::daily_assistant),
          .explore = builtin_agent_tool_names(&BuiltinAgentSlots::explore)};
}

}  // namespace tarvo::runtime::tools
