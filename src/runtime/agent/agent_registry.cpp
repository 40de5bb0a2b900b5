/*
 * Holds agent definitions in a sorted map under a reader-writer lock and works out which tools a
 * sub-agent may use. Registration takes the lock exclusively; lookups and listings share it and
 * hand out copies, which stay valid when a definition is later replaced. The tool filter is a pure
 * function that touches no registry state.
 */
#include "runtime/agent/agent_registry.h"

#include <algorithm>
#include <mutex>

namespace tarvo::runtime::agent {

void AgentRegistry::register_agent_definition(AgentDefinition definition) {
  std::unique_lock lock(mutex_);
  std::string key = definition.name;
  definitions_.insert_or_assign(std::move(key), std::move(definition));
}

std::optional<AgentDefinition> AgentRegistry::get_agent_definition(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto found = definitions_.find(name);
  if (found == definitions_.end()) return std::nullopt;
  return found->second;
}

std::vector<AgentDefinition> AgentRegistry::list_agent_definitions() const {
  std::vector<AgentDefinition> out;
  {
    std::shared_lock lock(mutex_);
    out.reserve(definitions_.size());
    for (const auto& [name, definition] : definitions_) out.push_back(definition);
  }
  return out;  // the map's order is already byte order of the names
}

std::vector<std::string> filter_agent_tools(const std::vector<std::string>& available,
                                            const std::vector<std::string>& allowed_tools,
                                            const std::vector<std::string>& disallowed_tools) {
  const auto listed = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  std::vector<std::string> out;
  for (const auto& name : available) {
    // An empty allow-list admits every name: with Read, Agent, Bash available and Bash denied, the
    // result is Read.
    if (!allowed_tools.empty() && !listed(allowed_tools, name)) continue;
    // Tested after the allow-list, so a name on both lists is dropped.
    if (listed(disallowed_tools, name)) continue;
    if (name == "AskUserQuestion" || name == "Agent" || name == "TaskStop") continue;
    out.push_back(name);
  }
  return out;
}

}  // namespace tarvo::runtime::agent
