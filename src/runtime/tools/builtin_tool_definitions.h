#pragma once
// The tool catalog as the model gateway offers it to the model.
#include <vector>

#include "llm/model_request.h"

namespace tarvo::runtime::tools {

// The definition (name, description, input schema) of every entry the catalog holds now, "Bash" included:
// the builtin entries in their fixed order, then any others by name.
std::vector<llm::ToolDefinition> builtin_tool_definitions();

}  // namespace tarvo::runtime::tools
