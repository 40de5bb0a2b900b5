#include "runtime/tools/builtin/agent/agent_service.h"

#include "runtime/tools/builtin/agent/agent_tool.h"
#include "runtime/tools/builtin/agent/default_launcher.h"

namespace tarvo::runtime::tools::builtin::agent {

registry::SharedRuntimeTool build_agent_tool(const runtime::worker::ToolBuildContext& context) {
  auto service = std::dynamic_pointer_cast<SpawnAgentService>(context.agent_service);
  if (!service || !context.background_tasks || !context.background_tasks->task_store) return nullptr;
  LauncherServices launch;
  launch.base = service->base;
  if (!launch.base.tool_registry) launch.base.tool_registry = context.tool_registry;
  launch.agents = service->agents;
  launch.tasks = context.background_tasks->task_store;
  launch.notifications = context.background_tasks->notifications;
  launch.user_scope = service->user_scope ? service->user_scope : context.user_root_provider;
  launch.worker = service->worker;
  return std::make_shared<AgentTool>(std::make_shared<const DefaultSpawnSubagentLauncher>(std::move(launch)),
                                     service->agents, service->teammate_worker, service->base.worker_tasks);
}

}  // namespace tarvo::runtime::tools::builtin::agent
