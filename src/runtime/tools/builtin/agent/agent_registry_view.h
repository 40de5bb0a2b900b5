#pragma once
// The agent registry as the turn's tool schemas read it: the definitions for the description context,
// and the Agent tool's per-request definition rendered over a launcher that starts nothing.
#include <memory>

#include "runtime/chat/tool_schema.h"

namespace tarvo::runtime::agent {
class AgentRegistry;
}

namespace tarvo::runtime::tools::builtin::agent {

class AgentToolRegistryView final : public chat::AgentRegistryView {
 public:
  explicit AgentToolRegistryView(std::shared_ptr<runtime::agent::AgentRegistry> agents) : agents_(std::move(agents)) {}

  std::vector<chat::AgentDefinitionInfo> list_agent_definitions() const override;
  // The launcher argument is not used: a description never launches anything.
  async::Task<llm::ToolDefinition> describe_agent_tool(std::shared_ptr<const chat::SubAgentLauncher> launcher,
                                                       chat::ToolDescCtx context) const override;

 private:
  std::shared_ptr<runtime::agent::AgentRegistry> agents_;
};

}  // namespace tarvo::runtime::tools::builtin::agent
