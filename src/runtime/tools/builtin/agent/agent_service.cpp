#include "runtime/tools/builtin/agent/agent_service.h"

#include "runtime/tools/builtin/agent/agent_tool.h"
#include "runtime/tools/builtin/agent/default_launcher.h"

namespace tarvo::runtime::tools::builtin::agent {

registry::SharedRuntimeTool SpawnAgentService::make_agent_tool(const tools::ToolBuildContext& context) const {
  if (!context.background_tasks || !context.background_tasks->task_store) return nullptr;
  LauncherServices launch;
  launch.base = base;
  if (!launch.base.tool_registry) launch.base.tool_registry = context.tool_registry;
  launch.agents = agents;
  launch.tasks = context.background_tasks->task_store;
  launch.notifications = context.background_tasks->notifications;
  launch.user_scope = user_scope ? user_scope : context.user_root_provider;
  launch.worker = worker;
  return std::make_shared<AgentTool>(std::make_shared<const DefaultSpawnSubagentLauncher>(std::move(launch)),
                                     agents, teammate_worker, base.worker_tasks);
}

}  // namespace tarvo::runtime::tools::builtin::agent
