#pragma once
// Registering the tools of a connected MCP server as runtime tools, all of them or none, and removing
// registered runtime tools by name.
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "runtime/mcp/connection.h"
#include "runtime/registry/tool_registry.h"

namespace tarvo::runtime::mcp {

inline constexpr std::string_view kMcpToolNamePattern = "^[A-Za-z0-9_-]{1,64}$";

// Connects when needed, lists the tools and registers one McpRuntimeTool per listed tool under
// mcp_tool_name; answers the names in listing order, or the reason nothing was registered.
async::Task<tl::expected<std::vector<std::string>, std::string>> register_mcp_server_tools(
    registry::SharedToolRegistry registry, SharedMcpConnection connection);

// Removes each name from the runtime tools and the definitions (and the catalog); unknown names are skipped.
async::Task<void> unregister_runtime_tools(registry::SharedToolRegistry registry, std::vector<std::string> names);

}  // namespace tarvo::runtime::mcp
