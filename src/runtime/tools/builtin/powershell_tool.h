#pragma once
// The PowerShell tool: runs one script in the authorized workspace with the shell found on this machine
// (PowerShell 7, Windows PowerShell, or the bash stand-in) and answers what it printed. With background
// services a command may run as a background task; without them every command runs in the foreground.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/powershell_host.h"
#include "runtime/tools/runtime_tool.h"
#include "runtime/tools/shell/shell_task_finish.h"

namespace tarvo::runtime::tools::builtin {

class PowerShellTool final : public RuntimeTool {
 public:
  // The process-wide resolution of the shell.
  PowerShellTool() = default;
  // A fixed resolution instead (none: no shell on this machine).
  explicit PowerShellTool(std::optional<platform::ResolvedPowerShell> shell) : shell_(std::move(shell)) {}
  // The process-wide resolution, with background services.
  explicit PowerShellTool(shell::SharedBackgroundTaskServices background)
      : background_(std::move(background)) {}
  PowerShellTool(std::optional<platform::ResolvedPowerShell> shell, shell::SharedBackgroundTaskServices background)
      : shell_(std::move(shell)), background_(std::move(background)) {}

  std::string name() const override;
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  bool flag_d() const override { return true; }
  ToolValidation validate_input(const nlohmann::json& input) const override;
  async::Task<PermissionCheck> check_permissions(nlohmann::json input,
                                                 ToolExecutionContext context) const override;
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;

 private:
  std::optional<platform::ResolvedPowerShell> shell() const;
  std::optional<std::optional<platform::ResolvedPowerShell>> shell_;
  shell::SharedBackgroundTaskServices background_;
};

// The command pre-check the tool answers with.
PermissionCheck powershell_command_precheck(const nlohmann::json& input, const ToolExecutionContext& context);

}  // namespace tarvo::runtime::tools::builtin
