#include "runtime/tools/builtin/agent/agent_registry_view.h"

#include "common/async/task.h"
#include "runtime/agent/agent_registry.h"
#include "runtime/tools/builtin/agent/agent_tool.h"

namespace tarvo::runtime::tools::builtin::agent {

std::vector<chat::AgentDefinitionInfo> AgentToolRegistryView::list_agent_definitions() const {
  std::vector<chat::AgentDefinitionInfo> out;
  if (!agents_) return out;
  for (const runtime::agent::AgentDefinition& d : agents_->list_agent_definitions())
    out.push_back({d.name, d.description, d.source_kind});
  return out;
}

async::Task<llm::ToolDefinition> AgentToolRegistryView::describe_agent_tool(
    std::shared_ptr<const chat::SubAgentLauncher>, chat::ToolDescCtx context) const {
  AgentTool tool(std::make_shared<const runtime::agent::DescriptionOnlySubagentLauncher>(), agents_);
  ToolCatalogEntryMeta entry = co_await tool.description(std::move(context));
  nlohmann::json schema = nlohmann::json::object();
  if (auto full = lookup_catalog_tool_entry(kAgentToolName)) schema = full->input_schema;
  co_return llm::ToolDefinition{entry.name, entry.description, std::move(schema)};
}

}  // namespace tarvo::runtime::tools::builtin::agent
