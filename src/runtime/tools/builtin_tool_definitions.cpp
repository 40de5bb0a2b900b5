#include "runtime/tools/builtin_tool_definitions.h"

#include "llm/gateway.h"

namespace tarvo::runtime::tools {

// The catalog has no tools registered yet.
std::vector<llm::ToolDefinition> builtin_tool_definitions() { return {}; }

void install_builtin_tool_catalog() { llm::set_builtin_tool_catalog(builtin_tool_definitions()); }

}  // namespace tarvo::runtime::tools
