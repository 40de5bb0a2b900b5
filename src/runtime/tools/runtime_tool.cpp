#include "runtime/tools/runtime_tool.h"

namespace tarvo::runtime::tools {

async::Task<PermissionCheck> RuntimeTool::check_permissions(nlohmann::json input,
                                                            ToolExecutionContext context) const {
  (void)input;
  (void)context;
  co_return std::nullopt;
}

}  // namespace tarvo::runtime::tools
