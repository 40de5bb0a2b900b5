#pragma once
// One tool of a connected MCP server as the agent sees it: "mcp__<server>__<tool>", capability "mcp",
// forwarded to the server through the shared connection; a cancelled call stops the server.
#include <string>

#include "runtime/mcp/connection.h"
#include "runtime/tools/runtime_tool.h"

namespace tarvo::runtime::mcp {

inline constexpr std::uint64_t kMcpResultSizeLimit = 8000;

// Trims both names and maps every space and full stop to "_"; checks nothing else.
std::string mcp_tool_name(std::string_view server_name, std::string_view tool_name);
tools::ToolCatalogEntryMeta mcp_catalog_entry(const McpToolInfo& tool);
// The content text of a server answer: a string as it is, anything else as 2-space JSON (keys sorted).
std::string mcp_result_text(const nlohmann::json& value);

class McpRuntimeTool final : public tools::RuntimeTool {
 public:
  McpRuntimeTool(McpToolInfo tool, SharedMcpConnection connection);
  std::string name() const override { return agent_name_; }
  async::Task<tools::ToolCatalogEntryMeta> catalog_entry() const override;
  async::Task<tools::ToolCallResult> call(nlohmann::json input, tools::ToolExecutionContext context) const override;
  const McpToolInfo& tool() const { return tool_; }

 private:
  McpToolInfo tool_;
  std::string agent_name_;
  SharedMcpConnection connection_;
};

}  // namespace tarvo::runtime::mcp
