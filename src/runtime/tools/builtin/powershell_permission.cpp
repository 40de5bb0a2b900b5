// The PowerShell tool's permission pre-check.
#include "runtime/tools/builtin/powershell_tool.h"

namespace tarvo::runtime::tools::builtin {

// Seam for the shell-command policy: until it is wired in here, the tool gives no decision of its own and
// the dispatcher's capability resolver decides.
PermissionCheck powershell_command_precheck(const nlohmann::json& input, const ToolExecutionContext& context) {
  (void)input;
  (void)context;
  return std::nullopt;
}

}  // namespace tarvo::runtime::tools::builtin
