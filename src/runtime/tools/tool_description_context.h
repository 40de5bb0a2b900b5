#pragma once
// What a tool's description may depend on for one request: the sub-agent types the model may choose from
// (the Agent tool lists them). A registration outside any request passes an empty context.
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::runtime::tools {

// The source kind that marks a hired digital employee.
inline constexpr std::uint8_t kEmployeeAgentKind = 2;

struct ToolDescAgentEntry {
  std::string name;     // the `subagent_type` value
  std::string summary;  // one line
  std::uint8_t kind = 0;

  bool operator==(const ToolDescAgentEntry&) const = default;
};

struct ToolDescriptionContext {
  std::vector<ToolDescAgentEntry> agents;  // in the agent registry's display order

  bool operator==(const ToolDescriptionContext&) const = default;
};

}  // namespace tarvo::runtime::tools
