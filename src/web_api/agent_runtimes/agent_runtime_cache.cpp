#include "web_api/agent_runtimes/agent_runtime_cache.h"

#include <stdexcept>

#include "logging.h"
#include "runtime/agent/agent_runtime_services.h"
#include "runtime/agent/worker_tasks.h"
#include "storage/current_user_storage.h"
#include "web_api/agent_runtimes/agent_runtime_build.h"
#include "web_api/agent_runtimes/agent_runtime_emitter.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/agent_runtimes/lead_wake.h"
#include "web_api/api_core.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::web_api";

// The path's components, a trailing separator adding none; both separators split (the Windows rule the
// front end's paths follow).
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  const std::string text = path.generic_string();
  std::string current;
  bool rooted = !text.empty() && (text.front() == '/' || text.front() == '\\');
  if (rooted) out.emplace_back("/");
  for (char c : text) {
    if (c == '/' || c == '\\') {
      if (!current.empty() && current != ".") out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty() && current != ".") out.push_back(std::move(current));
  return out;
}

}  // namespace

bool same_workspace(const fs::path& cached, const fs::path& requested) {
  return components(cached) == components(requested);
}

std::shared_ptr<const runtime::agent::AgentRuntimeServices> current_agent_services(const WebApiState& state) {
  if (!agent_slots(state).agent_services) return nullptr;
  auto services = agent_slots(state).agent_services->read();
  if (!services) {
    TLOG_ERROR(kTarget, "[web-api] {}", services.error().message());
    throw std::logic_error(runtime::agent::kAgentServicesPoisonedText);
  }
  return *services;
}

async::Task<ApiResult<std::shared_ptr<agent_runtime::AgentRuntime>>> agent_runtime_services(
    std::shared_ptr<WebApiState> state, std::string conversation_id, fs::path workspace, bool flag) {
  auto cache = agent_slots(*state).agent_runtime_cache;
  auto guard = co_await cache->mutex.lock();
  if (auto it = cache->entries.find(conversation_id); it != cache->entries.end()) {
    if (it->second.flag == flag && same_workspace(it->second.workspace, workspace))
      co_return it->second.runtime;
  }

  AgentRuntimeBuild build;
  build.services = current_agent_services(*state);
  build.emitter = make_agent_runtime_emitter(*state);
  build.conversation_id = conversation_id;
  build.authorized_workspaces = {workspace};
  build.flag = flag;
  build.state = state;
  AgentRuntimeBuilder builder = agent_slots(*state).build_agent_runtime
                                    ? agent_slots(*state).build_agent_runtime
                                    : default_agent_runtime_builder();
  auto built = co_await builder(std::move(build));
  if (!built) co_return tl::unexpected(unprocessable_error(built.error().message()));
  std::shared_ptr<agent_runtime::AgentRuntime> runtime = std::move(*built);
  cache->entries.insert_or_assign(conversation_id, AgentRuntimeCacheEntry{workspace, flag, runtime});
  co_return runtime;
}

async::Task<void> clear_agent_runtime_cache(std::shared_ptr<WebApiState> state) {
  auto cache = agent_slots(*state).agent_runtime_cache;
  std::map<std::string, AgentRuntimeCacheEntry> dropped;
  {
    auto guard = co_await cache->mutex.lock();
    dropped.swap(cache->entries);
  }
  // The runtimes are released here, outside the lock, unless a run still holds them.
}

async::Task<void> reset_agent_runtime_services(std::shared_ptr<WebApiState> state) {
  auto guard = co_await agent_slots(*state).services_reset_lock->lock();
  std::shared_ptr<runtime::agent::AgentRuntimeServices> fresh =
      runtime::agent::build_agent_runtime_services(core(*state).user_storage);
  // The workers of the earlier account keep running in the same set, so the server's stop still ends them.
  if (auto earlier = current_agent_services(*state); earlier && earlier->worker_tasks)
    fresh->worker_tasks = earlier->worker_tasks;
  std::shared_ptr<const runtime::agent::AgentRuntimeServices> services = std::move(fresh);
  co_await install_lead_wake_handlers(state, services);
  if (!agent_slots(*state).agent_services) co_return;
  (void)current_agent_services(*state);  // a poisoned slot is fatal here too, before anything is swapped
  agent_slots(*state).agent_services->replace(std::move(services));
}

async::Task<void> stop_agent_workers(std::shared_ptr<WebApiState> state) {
  if (!agent_slots(*state).agent_services) co_return;
  auto services = agent_slots(*state).agent_services->read();
  if (!services || !*services || !(*services)->worker_tasks) co_return;
  co_await (*services)->worker_tasks->stop();
}

ApiResult<ImChannelsContext> im_channels_context(const WebApiState& state) {
  if (!core(state).user_storage) return tl::unexpected(unprocessable_error("未登录"));
  auto paths = core(state).user_storage->require_paths();
  if (!paths) return tl::unexpected(unprocessable_error("未登录"));
  return ImChannelsContext{paths->user_root / "channels"};
}

}  // namespace tarvo::web_api
