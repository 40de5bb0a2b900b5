#pragma once
// The per-conversation cache of built agent runtimes, and the account-level services that login and
// logout rebuild. A runtime is built on a conversation's first run and again when a run asks for another
// workspace or flag, or after it went idle. One build per conversation: concurrent callers for the same
// conversation share it, and different conversations build at the same time (the cache lock is never held
// across a build). A runtime that nothing uses goes after the cache's idle time.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "web_api/agent_runtimes/agent_runtime_build.h"
#include "web_api/http/api_error.h"

namespace tarvo::storage {
class SecureStorage;
}

namespace tarvo::web_api {

struct WebApiState;

// The conversation's runtime for (workspace, flag): the cached one when both match (workspaces compared
// component by component: separators and a trailing separator do not matter, letter case does), else a
// fresh build that replaces the entry. A failed build caches nothing and answers Unprocessable with its
// outermost message. A poisoned services slot throws (fatal to the caller, never answered to a client).
// `account`: the run's account, whose folder, settings and keys the runtime is built from (and whose
// services, when the current ones are another account's); a runtime built for another account is never
// handed out for it, and once it has left the answer is kRunCutByAccountLeavingText. None: the signed-in one.
async::Task<ApiResult<std::shared_ptr<agent_runtime::AgentRuntime>>> agent_runtime_services(
    std::shared_ptr<WebApiState> state, std::string conversation_id, std::filesystem::path workspace,
    bool flag, std::shared_ptr<const storage::AccountHandle> account = nullptr);
// Drops the runtimes idle for the cache's idle time that nothing uses (no holder besides the cache, no
// active run, no queued message); answers how many went. Holders keep theirs; the next run rebuilds.
async::Task<std::size_t> evict_idle_agent_runtimes(std::shared_ptr<WebApiState> state);
// Calls evict_idle_agent_runtimes a few times per idle time, until aborted (the server's stop).
async::Task<void> run_agent_runtime_sweeper(std::shared_ptr<WebApiState> state);
// Drops every cached runtime; holders keep theirs. A build under way is handed to its callers, not cached.
async::Task<void> clear_agent_runtime_cache(std::shared_ptr<WebApiState> state);
// Builds the services of the account active now, installs the wake handlers into them and swaps them in,
// all under the reset lock.
async::Task<void> reset_agent_runtime_services(std::shared_ptr<WebApiState> state);

// Whether a cached entry built for `cached` serves a request for `requested`.
bool same_workspace(const std::filesystem::path& cached, const std::filesystem::path& requested);

// The `channels` folder under the signed-in user's root and the IM services handle, or 422 "未登录".
struct ImChannelsContext {
  std::filesystem::path channels_dir;
  // The master key that channel secrets are kept with; none when it did not load.
  std::shared_ptr<const storage::SecureStorage> master_key;
};
ApiResult<ImChannelsContext> im_channels_context(const WebApiState& state);

// The current services, or the fatal "agent runtime services lock poisoned" thrown.
std::shared_ptr<const runtime::agent::AgentRuntimeServices> current_agent_services(const WebApiState& state);

// For the server's stop: ends every running teammate and background sub-agent (each cleans up as when
// it is stopped by hand), waits for them, and refuses later spawns. Nothing with poisoned services.
async::Task<void> stop_agent_workers(std::shared_ptr<WebApiState> state);

// The builder the bootstrap installs: the conversation's runtime through the agent runtime bootstrap.
AgentRuntimeBuilder default_agent_runtime_builder();

}  // namespace tarvo::web_api
