#pragma once
// The builtin tool catalog as the model gateway offers it to the model.
#include <vector>

#include "llm/model_request.h"

namespace tarvo::runtime::tools {

// The definition (name, description, input schema) of every builtin tool, in catalog order.
std::vector<llm::ToolDefinition> builtin_tool_definitions();

}  // namespace tarvo::runtime::tools
