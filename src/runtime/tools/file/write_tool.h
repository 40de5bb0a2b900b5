#pragma once
// Write: creates a workspace file or replaces its whole content, refusing a file that changed on disk
// since this conversation last read or wrote it. The bytes go to disk exactly as given, atomically.
#include <string>

#include "runtime/tools/runtime_tool.h"

namespace tarvo::runtime::tools::file {

class WriteTool final : public RuntimeTool {
 public:
  std::string name() const override { return "Write"; }
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  async::Task<PermissionCheck> check_permissions(nlohmann::json input,
                                                 ToolExecutionContext context) const override;
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;
};

ToolCallResult run_write(const nlohmann::json& input, const ToolExecutionContext& context);

}  // namespace tarvo::runtime::tools::file
