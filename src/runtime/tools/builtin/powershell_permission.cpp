// The PowerShell tool's permission pre-check: the shell-command policy.
#include "runtime/tools/builtin/command_policy.h"
#include "runtime/tools/builtin/powershell_tool.h"

namespace tarvo::runtime::tools::builtin {

PermissionCheck powershell_command_precheck(const nlohmann::json& input,
                                            const ToolExecutionContext& context) {
  return check_powershell_command_permission(input, context);
}

}  // namespace tarvo::runtime::tools::builtin
