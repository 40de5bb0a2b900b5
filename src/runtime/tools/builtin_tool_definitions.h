#pragma once
// The tool catalog as the model gateway offers it to the model.
#include <vector>

#include "llm/model_request.h"

namespace tarvo::runtime::tools {

// The definition (name, description, input schema) of every entry the catalog holds now, "Bash" included:
// the builtin entries in their fixed order, then any others by name.
std::vector<llm::ToolDefinition> builtin_tool_definitions();

// Hands the catalog to the model gateway (llm::set_builtin_tool_catalog); run once at start.
void install_builtin_tool_catalog();

}  // namespace tarvo::runtime::tools
