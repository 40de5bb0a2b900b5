#include "runtime/tools/builtin_tool_definitions.h"

namespace tarvo::runtime::tools {

// The catalog has no tools registered yet.
std::vector<llm::ToolDefinition> builtin_tool_definitions() { return {}; }

}  // namespace tarvo::runtime::tools
