#include "runtime/tools/builtin/agent/agent_tool.h"

#include "common/async/task.h"
#include "runtime/agent/agent_registry.h"
#include "runtime/tools/builtin/agent/agent_description.h"

namespace tarvo::runtime::tools::builtin::agent {
namespace {

// Handles and their ids as compact JSON with sorted keys.
std::string compact(const nlohmann::json& value) { return value.dump(); }

nlohmann::json optional_name(const std::optional<std::string>& name) {
  return name ? nlohmann::json(*name) : nlohmann::json(nullptr);
}

}  // namespace

AgentTool::AgentTool(std::shared_ptr<const runtime::agent::SpawnSubagentLauncher> launcher,
                     std::shared_ptr<runtime::agent::AgentRegistry> agents, runtime::agent::TeammateWorkerFn teammate_worker,
                     std::shared_ptr<runtime::agent::AgentWorkerTasks> workers)
    : launcher_(std::move(launcher)),
      agents_(std::move(agents)),
      teammate_worker_(std::move(teammate_worker)),
      workers_(std::move(workers)) {}

async::Task<ToolCatalogEntryMeta> AgentTool::catalog_entry() const {
  co_return catalog_tool_meta_or(kAgentToolName, "Spawn sub-agent");
}

async::Task<ToolCatalogEntryMeta> AgentTool::description(ToolDescriptionContext context) const {
  co_return render_agent_tool_definition(context);
}

runtime::agent::SubagentParentContext parent_context_from(const ToolExecutionContext& context) {
  runtime::agent::SubagentParentContext parent;
  parent.conversation_id = context.conversation_id;
  parent.tool_call_id = context.tool_call_id;
  parent.run_id = context.run_id;
  parent.caller_agent_id = context.agent_id;
  parent.cancellation = context.cancellation;
  parent.app_host = context.app_host;
  parent.source_code = runtime::agent::kAgentToolSourceCode;
  return parent;
}

async::Task<ToolCallResult> AgentTool::call(nlohmann::json raw, ToolExecutionContext context) const {
  auto parsed = parse_agent_tool_input(raw);
  if (!parsed) co_return tl::unexpected(execution_failed(parsed.error()));
  AgentToolInput input = std::move(*parsed);

  std::optional<std::string> team = input.team_name;
  if (!team && implicit_team_applies(input, context.active_team_name)) team = context.active_team_name;
  if (team) {
    co_return co_await dispatch_teammate(launcher_, agents_, teammate_worker_, std::move(input), *team,
                                         std::move(context), workers_);
  }

  auto type = resolve_subagent_type(input, false);
  if (!type) co_return tl::unexpected(execution_failed(type.error()));
  std::optional<runtime::agent::AgentDefinition> definition =
      agents_ ? agents_->get_agent_definition(*type) : std::nullopt;
  if (!definition) {
    std::vector<runtime::agent::AgentDefinition> all =
        agents_ ? agents_->list_agent_definitions() : std::vector<runtime::agent::AgentDefinition>{};
    co_return tl::unexpected(execution_failed(unknown_subagent_type_text(*type, all)));
  }

  runtime::agent::SubagentLaunchRequest request;
  request.auto_background_after_ms = input.auto_background_after_ms;
  request.subagent_type = *type;
  request.prompt = input.prompt;
  request.description = input.description;
  request.model = input.model ? input.model : definition->model;
  request.name = input.name;
  request.run_in_background = input.run_in_background;
  runtime::agent::SubagentParentContext parent = parent_context_from(context);

  if (request.run_in_background) {
    auto launched = co_await launcher_->launch_background(std::move(request), std::move(parent));
    if (!launched)
      co_return tl::unexpected(execution_failed("async sub-agent launch failed: " + launched.error()));
    nlohmann::json handle = {{"agent_id", launched->agent_id},
                             {"name", optional_name(launched->name)},
                             {"status", "async_launched"},
                             {"task_id", launched->agent_id},
                             {"task_type", "local_agent"}};
    co_return tool_result_ok(kAgentToolName, compact(handle), nullptr);
  }

  runtime::agent::SubagentLaunchOutcome outcome =
      co_await launcher_->launch_foreground(std::move(request), std::move(parent));
  if (auto* done = std::get_if<runtime::agent::LaunchCompleted>(&outcome))
    co_return tool_result_ok(kAgentToolName, std::move(done->text), nullptr);
  if (auto* failed = std::get_if<runtime::agent::LaunchFailed>(&outcome))
    co_return tl::unexpected(execution_failed("sub-agent launch failed: " + failed->error));
  const auto& moved = std::get<runtime::agent::LaunchAutoBackgrounded>(outcome);
  nlohmann::json handle = {{"agent_id", moved.task_id},
                           {"assistant_auto_backgrounded", true},
                           {"auto_background_after_ms", moved.budget_ms},
                           {"name", optional_name(moved.name)},
                           {"status", "async_launched"},
                           {"task_id", moved.task_id},
                           {"task_type", "local_agent"}};
  co_return tool_result_ok(kAgentToolName, compact(handle), nullptr);
}

}  // namespace tarvo::runtime::tools::builtin::agent
