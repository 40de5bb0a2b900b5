#pragma once
// How a conversation's agent runtime is built, and the cache of the built ones.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/async/async_mutex.h"
#include "common/async/task.h"
#include "common/result.h"

namespace tarvo::agent_runtime {
struct AgentRuntime;
}
namespace tarvo::runtime::agent {
struct AgentRuntimeServices;
}

namespace tarvo::web_api {

struct WebApiState;
class AgentRuntimeEmitter;

// What one build of a conversation's agent runtime is given.
struct AgentRuntimeBuild {
  std::string conversation_id;
  std::vector<std::filesystem::path> authorized_workspaces;  // one entry: the conversation's workspace
  std::shared_ptr<AgentRuntimeEmitter> emitter;
  std::shared_ptr<const runtime::agent::AgentRuntimeServices> services;
  bool flag = false;
  std::shared_ptr<WebApiState> state;  // the further members the build uses
};
using AgentRuntimeBuilder =
    std::function<async::Task<Result<std::shared_ptr<agent_runtime::AgentRuntime>>>(AgentRuntimeBuild)>;

struct AgentRuntimeCacheEntry {
  std::filesystem::path workspace;
  bool flag = false;
  std::shared_ptr<agent_runtime::AgentRuntime> runtime;
};
struct AgentRuntimeCache {
  async::AsyncMutex mutex;                                // held across a build
  std::map<std::string, AgentRuntimeCacheEntry> entries;  // guarded by `mutex`
};

}  // namespace tarvo::web_api
