#pragma once
// What a turn's Agent tool is built from beside the turn's own services: the context its workers start
// from, the agent definitions, the signed-in user (for transcripts) and the two worker runs. It builds
// the turn's Agent tool, with one launcher per turn.
#include <memory>

#include "runtime/agent/agent_registry.h"
#include "runtime/agent/spawn_launcher.h"
#include "runtime/tools/tool_build_context.h"

namespace tarvo::runtime::tools::builtin::agent {

class SpawnAgentService final : public tools::AgentService {
 public:
  runtime::agent::WorkerRunContext base;
  std::shared_ptr<runtime::agent::AgentRegistry> agents;
  std::shared_ptr<const storage::UserPathsProvider> user_scope;  // none: the turn's user root provider
  runtime::agent::SubagentWorkerFn worker;
  runtime::agent::TeammateWorkerFn teammate_worker;

  // The Agent tool over a new DefaultSpawnSubagentLauncher for the turn; none when the turn has no task
  // store.
  registry::SharedRuntimeTool make_agent_tool(const tools::ToolBuildContext& context) const override;
};

}  // namespace tarvo::runtime::tools::builtin::agent
