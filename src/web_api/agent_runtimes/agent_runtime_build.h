#pragma once
// How a conversation's agent runtime is built, and the cache of the built ones.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/async_mutex.h"
#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "storage/current_user_storage.h"

namespace tarvo::agent_runtime {
struct AgentRuntime;
}
namespace tarvo::async {
class IdleRelease;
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
  // The account the runtime is built for: its folder, settings and keys (none: the one signed in).
  std::shared_ptr<const storage::AccountHandle> account;
};
using AgentRuntimeBuilder =
    std::function<async::Task<Result<std::shared_ptr<agent_runtime::AgentRuntime>>>(AgentRuntimeBuild)>;

struct AgentRuntimeCacheEntry {
  std::filesystem::path workspace;
  bool flag = false;
  std::shared_ptr<agent_runtime::AgentRuntime> runtime;
  std::chrono::steady_clock::time_point last_used{};  // when it was last handed out
  // Whose runtime it is, when it was built for a run's account; none: for the one signed in as it was built
  // (the cache is emptied at every sign-in and sign-out, so that is the one signed in now).
  std::optional<storage::UserKey> account{};
};
// One build in progress: the callers asking for the same conversation, workspace and flag meanwhile wait
// for its outcome instead of building again.
struct AgentRuntimeBuildSlot;

// How long a runtime that nothing uses (no run, no worker, no queued message, no holder) stays cached.
inline constexpr std::chrono::milliseconds kDefaultAgentRuntimeIdle = std::chrono::minutes(5);

struct AgentRuntimeCache {
  // Held for a lookup or an insert only, never across a build: builds of different conversations run at
  // the same time.
  async::AsyncMutex mutex;
  std::map<std::string, AgentRuntimeCacheEntry> entries;                      // guarded by `mutex`
  std::map<std::string, std::shared_ptr<AgentRuntimeBuildSlot>> building;  // guarded by `mutex`
  std::uint64_t generation = 0;  // guarded by `mutex`; a clear bumps it, so older builds are not cached
  std::chrono::milliseconds idle_after = kDefaultAgentRuntimeIdle;  // set at start, before any build
  std::atomic<std::size_t> waiting_for_builds{0};  // callers waiting for a build's outcome (for checks)
  async::Clock* clock = &async::system_clock();
  // The server's idle release, set at start: runtimes released while the server is quiet are given back
  // with the rest of what idling does not need.
  std::shared_ptr<async::IdleRelease> idle_release;
};

}  // namespace tarvo::web_api
