#include "runtime/tools/runtime_tool.h"

#include "common/async/task.h"

namespace tarvo::runtime::tools {

async::Task<ToolCatalogEntryMeta> RuntimeTool::description(ToolDescriptionContext context) const {
  (void)context;
  co_return co_await catalog_entry();
}

async::Task<PermissionCheck> RuntimeTool::check_permissions(nlohmann::json input,
                                                            ToolExecutionContext context) const {
  (void)input;
  (void)context;
  co_return std::nullopt;
}

}  // namespace tarvo::runtime::tools
