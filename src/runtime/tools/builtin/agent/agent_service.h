#pragma once
// What a turn's Agent tool is built from beside the turn's own services: the context its workers start
// from, the agent definitions, the signed-in user (for transcripts) and the two worker runs. The tool
// builder makes one launcher per turn from it.
#include <memory>

#include "runtime/agent/agent_registry.h"
#include "runtime/worker/runtime_tool_sets.h"
#include "runtime/agent/spawn_launcher.h"

namespace tarvo::runtime::tools::builtin::agent {

class SpawnAgentService final : public runtime::worker::AgentService {
 public:
  runtime::agent::WorkerRunContext base;
  std::shared_ptr<runtime::agent::AgentRegistry> agents;
  std::shared_ptr<const storage::UserPathsProvider> user_scope;  // none: the turn's user root provider
  runtime::agent::SubagentWorkerFn worker;
  runtime::agent::TeammateWorkerFn teammate_worker;
};

// The Agent tool over a new DefaultSpawnSubagentLauncher for the turn; none when the turn's agent service
// is not a SpawnAgentService or it has no task store.
registry::SharedRuntimeTool build_agent_tool(const runtime::worker::ToolBuildContext& context);

}  // namespace tarvo::runtime::tools::builtin::agent
