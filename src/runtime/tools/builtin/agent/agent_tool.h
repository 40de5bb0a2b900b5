#pragma once
// The Agent tool: the model hands a focused piece of work to a sub-agent, answered in the foreground (and
// carried on in the background when slow), started in the background at once, or sent to the
// conversation's team as a named teammate.
#include <memory>
#include <optional>
#include <string>

#include "runtime/tools/builtin/agent/agent_tool_input.h"
#include "runtime/agent/spawn_launcher.h"
#include "runtime/tools/runtime_tool.h"

namespace tarvo::runtime::agent {
class AgentRegistry;
class AgentWorkerTasks;
}

namespace tarvo::runtime::tools::builtin::agent {

inline constexpr const char* kAgentToolName = "Agent";

class AgentTool final : public RuntimeTool {
 public:
  // `teammate_worker` runs the teammates this tool adds to a team; without one a teammate joins and its
  // registrations are made, but nothing runs for it. The teammates are started in `workers` (none: untracked).
  AgentTool(std::shared_ptr<const runtime::agent::SpawnSubagentLauncher> launcher,
            std::shared_ptr<runtime::agent::AgentRegistry> agents, runtime::agent::TeammateWorkerFn teammate_worker = {},
            std::shared_ptr<runtime::agent::AgentWorkerTasks> workers = nullptr);

  std::string name() const override { return kAgentToolName; }
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  async::Task<ToolCatalogEntryMeta> description(ToolDescriptionContext context) const override;
  bool is_concurrency_safe(const nlohmann::json&) const override { return true; }
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;

 private:
  std::shared_ptr<const runtime::agent::SpawnSubagentLauncher> launcher_;
  std::shared_ptr<runtime::agent::AgentRegistry> agents_;
  runtime::agent::TeammateWorkerFn teammate_worker_;
  std::shared_ptr<runtime::agent::AgentWorkerTasks> workers_;
};

// The parent's side of a launch, from the call's context.
runtime::agent::SubagentParentContext parent_context_from(const ToolExecutionContext& context);

// The teammate's boot system prompt: the definition's inline prompt (when not blank) and a line feed,
// then the teammate section with the team and teammate names filled in.
std::string teammate_boot_prompt(const std::optional<std::string>& inline_prompt,
                                 const std::string& team_name, const std::string& teammate_name);

// Joins the call's agent to `requested_team` as a teammate and starts its run in `workers` (none:
// untracked). Once `workers` is stopped the call fails with kAgentWorkersStoppedText and nothing stays
// registered.
async::Task<ToolCallResult> dispatch_teammate(std::shared_ptr<const runtime::agent::SpawnSubagentLauncher> launcher,
                                              std::shared_ptr<runtime::agent::AgentRegistry> agents,
                                              runtime::agent::TeammateWorkerFn teammate_worker, AgentToolInput input,
                                              std::string requested_team, ToolExecutionContext context,
                                              std::shared_ptr<runtime::agent::AgentWorkerTasks> workers = nullptr);

}  // namespace tarvo::runtime::tools::builtin::agent
