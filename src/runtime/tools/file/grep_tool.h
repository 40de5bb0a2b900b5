#pragma once
// Grep: content search of the workspace through the Grep engine, rendered as a text for the model and a
// structured object.
#include <string>

#include "runtime/tools/runtime_tool.h"

namespace tarvo::runtime::tools::file {

inline constexpr std::uint64_t DEFAULT_HEAD_LIMIT = 250;

class GrepTool final : public RuntimeTool {
 public:
  std::string name() const override { return "Grep"; }
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  bool is_concurrency_safe(const nlohmann::json&) const override { return true; }
  bool flag_c() const override { return true; }  // read-only
  ToolValidation validate_input(const nlohmann::json& input) const override;
  async::Task<PermissionCheck> check_permissions(nlohmann::json input,
                                                 ToolExecutionContext context) const override;
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;
};

ToolCallResult run_grep_tool(const nlohmann::json& input, const ToolExecutionContext& context);

}  // namespace tarvo::runtime::tools::file
