#pragma once
// Every agent definition the runtime knows, by name: filled once when the account's services are built
// (built-ins first, then the user's files) and read afterwards by the Agent tool and the sub-agent runtime.
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "runtime/agent/agent_definition.h"

namespace tarvo::runtime::agent {

class AgentRegistry {
 public:
  // Inserts under the definition's name; a definition already registered under it is replaced.
  void register_agent_definition(AgentDefinition definition);
  // The definition whose name equals `name` byte for byte (no folding, no trimming), or none.
  std::optional<AgentDefinition> get_agent_definition(const std::string& name) const;
  // Copies of every definition, sorted by name in byte order ("B", "a", "ab", "b").
  std::vector<AgentDefinition> list_agent_definitions() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, AgentDefinition> definitions_;  // std::less on std::string is byte order
};

// The tools a sub-agent of a definition gets: `available` in its order, kept when the allow-list is empty
// or names it, the deny-list does not, and it is none of "AskUserQuestion", "Agent" and "TaskStop", which a
// sub-agent is never offered.
std::vector<std::string> filter_agent_tools(const std::vector<std::string>& available,
                                            const std::vector<std::string>& allowed_tools,
                                            const std::vector<std::string>& disallowed_tools);

}  // namespace tarvo::runtime::agent
