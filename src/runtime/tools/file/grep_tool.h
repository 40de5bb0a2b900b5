#pragma once
// Grep: content search of the workspace through the Grep engine, rendered as a text for the model and a
// structured object.
#include <string>

#include "runtime/tools/file/file_tool.h"

namespace tarvo::runtime::tools::file {

inline constexpr std::uint64_t DEFAULT_HEAD_LIMIT = 250;

class GrepTool final : public FileTool {
 public:
  GrepTool();
  ToolValidation validate_input(const nlohmann::json& input) const override;
};

ToolCallResult run_grep_tool(const nlohmann::json& input, const ToolExecutionContext& context);

}  // namespace tarvo::runtime::tools::file
