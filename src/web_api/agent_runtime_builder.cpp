#include "storage/current_user_storage.h"
#include "web_api/agent_runtime_cache.h"

namespace tarvo::web_api {

AgentRuntimeBuilder default_agent_runtime_builder() {
  return [](AgentRuntimeBuild build) -> async::Task<Result<std::shared_ptr<cli::AgentRuntime>>> {
    if (!build.state || !build.state->user_storage || !build.state->user_storage->paths())
      co_return fail("not logged in: run the desktop app login first so ~/.vostrand contains a valid JWT");
    co_return fail("agent runtime is not available in this build");
  };
}

}  // namespace tarvo::web_api
