#include "web_api/agent_runtimes/agent_runtime_cache.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/async/idle_release.h"
#include "common/async/oneshot.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "platform/memory.h"

#include "logging/logging.h"
#include "runtime/agent/agent_runtime_services.h"
#include "runtime/agent/worker_tasks.h"
#include "storage/current_user_storage.h"
#include "web_api/agent_runtimes/agent_runtime_build.h"
#include "web_api/agent_runtimes/agent_runtime_emitter.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/agent_runtimes/lead_wake.h"
#include "web_api/runs/run_slots.h"
#include "web_api/runs/run_start.h"
#include "runtime/pending/pending_queue.h"
#include "agent_runtime/agent_runtime.h"
#include "runtime/session/session_runtime.h"
#include "runtime/tools/builtin_agent_tools.h"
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

using RuntimeAnswer = ApiResult<std::shared_ptr<agent_runtime::AgentRuntime>>;

namespace {

std::optional<storage::UserKey> key_of(const std::shared_ptr<const storage::AccountHandle>& account) {
  if (!account) return std::nullopt;
  return account->key();
}

// Whether a runtime (or a build) for `built_for` serves a run of `account` (none: whoever is signed in;
// the cache is emptied at every sign-in and sign-out, so a runtime built for none is the signed-in one's).
bool serves_account(const std::optional<storage::UserKey>& built_for,
                    const std::shared_ptr<const storage::AccountHandle>& account) {
  return !account || !built_for || *built_for == account->key();
}

// Whether `services` were built for an account other than the run's.
bool services_of_another(const std::shared_ptr<const runtime::agent::AgentRuntimeServices>& services,
                         const std::shared_ptr<const storage::AccountHandle>& account) {
  if (!account) return false;
  return !services || !services->account || services->account->key() != account->key();
}

}  // namespace

struct AgentRuntimeBuildSlot {
  fs::path workspace;
  bool flag = false;
  std::shared_ptr<const storage::AccountHandle> account;
  std::uint64_t generation = 0;
  std::shared_ptr<const runtime::agent::AgentRuntimeServices> services;
  std::vector<async::OneshotSender<RuntimeAnswer>> waiters;  // guarded by the cache's mutex
};

namespace {

// One build, on a task of its own so that a caller that goes away (an aborted request) leaves no slot
// behind for the others: its outcome is cached (unless the cache was cleared meanwhile) and handed to
// every waiter.
async::Task<void> build_and_publish(std::shared_ptr<WebApiState> state, std::string conversation_id,
                                    std::shared_ptr<AgentRuntimeBuildSlot> slot) {
  auto cache = agent_slots(*state).agent_runtime_cache;
  RuntimeAnswer answer = tl::unexpected(unprocessable_error("agent runtime build did not finish"));
  // The services are the run's account's: the current ones are another's (an account signed in or out
  // just now), so that account's own are built, off the I/O thread (they read its agents folder).
  if (services_of_another(slot->services, slot->account)) {
    auto own = [account = slot->account, users = core(*state).user_storage] {
      return std::shared_ptr<const runtime::agent::AgentRuntimeServices>(
          runtime::agent::build_agent_runtime_services(account, users, runtime::tools::builtin_agent_tools()));
    };
    auto built = co_await async::run_blocking(std::move(own));
    if (built) slot->services = std::move(*built);
  }
  {
    AgentRuntimeBuild build;
    build.account = slot->account;
    build.services = slot->services;
    build.emitter = make_agent_runtime_emitter(*state);
    build.conversation_id = conversation_id;
    build.authorized_workspaces = {slot->workspace};
    build.flag = slot->flag;
    build.state = state;
    AgentRuntimeBuilder builder = agent_slots(*state).build_agent_runtime
                                      ? agent_slots(*state).build_agent_runtime
                                      : default_agent_runtime_builder();
    auto built = co_await builder(std::move(build));
    if (built) {
      answer = std::shared_ptr<agent_runtime::AgentRuntime>(std::move(*built));
    } else {
      answer = tl::unexpected(unprocessable_error(built.error().message()));
    }
  }
  std::vector<async::OneshotSender<RuntimeAnswer>> waiters;
  {
    auto guard = co_await cache->mutex.lock();
    if (answer && slot->generation == cache->generation)
      cache->entries.insert_or_assign(conversation_id,
                                      AgentRuntimeCacheEntry{slot->workspace, slot->flag, *answer, cache->clock->now(),
                                                             key_of(slot->account)});
    if (auto it = cache->building.find(conversation_id); it != cache->building.end() && it->second == slot)
      cache->building.erase(it);
    waiters = std::move(slot->waiters);
  }
  for (auto& waiter : waiters) (void)waiter.send(answer);
}

// Whether the cache alone holds the entry's runtime and session (no turn, worker or route has them).
bool held_by_cache_only(const AgentRuntimeCacheEntry& entry) {
  if (!entry.runtime) return true;
  if (entry.runtime.use_count() > 1) return false;
  return !entry.runtime->session || entry.runtime->session.use_count() <= 1;
}

// Whether the conversation has an active run or a queued message.
async::Task<bool> conversation_busy(std::shared_ptr<WebApiState> state, std::string conversation_id) {
  if (auto runs = agent_slots(*state).active_runs) {
    auto guard = co_await runs->lock.read();
    if (runs->runs.contains(conversation_id)) co_return true;
  }
  if (auto queue = run_slots(*state).pending_queue; queue && !queue->pending_items_snapshot(conversation_id).empty())
    co_return true;
  co_return false;
}

}  // namespace

async::Task<ApiResult<std::shared_ptr<agent_runtime::AgentRuntime>>> agent_runtime_services(
    std::shared_ptr<WebApiState> state, std::string conversation_id, fs::path workspace, bool flag,
    std::shared_ptr<const storage::AccountHandle> account) {
  // Nothing is built for an account that has left: it would read whoever is signed in now.
  if (account && account->left()) co_return tl::unexpected(unprocessable_error(kRunCutByAccountLeavingText));
  auto cache = agent_slots(*state).agent_runtime_cache;
  std::optional<async::OneshotReceiver<RuntimeAnswer>> outcome;
  {
    auto guard = co_await cache->mutex.lock();
    if (auto it = cache->entries.find(conversation_id); it != cache->entries.end()) {
      if (it->second.flag == flag && same_workspace(it->second.workspace, workspace) &&
          serves_account(it->second.account, account)) {
        it->second.last_used = cache->clock->now();
        co_return it->second.runtime;
      }
    }
    auto [tx, rx] = async::make_oneshot<RuntimeAnswer>();
    outcome.emplace(std::move(rx));
    auto it = cache->building.find(conversation_id);
    if (it != cache->building.end() && it->second->flag == flag && same_workspace(it->second->workspace, workspace) &&
        serves_account(key_of(it->second->account), account)) {
      it->second->waiters.push_back(std::move(tx));
    } else {
      // A build for another workspace or flag goes on for its own waiters; the later one is cached last.
      auto slot = std::make_shared<AgentRuntimeBuildSlot>();
      slot->services = current_agent_services(*state);  // a poisoned slot throws here, in the caller
      slot->workspace = workspace;
      slot->flag = flag;
      slot->account = account;
      slot->generation = cache->generation;
      slot->waiters.push_back(std::move(tx));
      cache->building.insert_or_assign(conversation_id, slot);
      (void)async::spawn(co_await boost::asio::this_coro::executor, build_and_publish(state, conversation_id, slot));
    }
  }
  ++cache->waiting_for_builds;
  struct Waiting {
    std::atomic<std::size_t>& count;
    ~Waiting() { --count; }
  } waiting{cache->waiting_for_builds};
  auto answer = co_await outcome->receive();
  if (!answer) co_return tl::unexpected(unprocessable_error(answer.error().message()));
  co_return std::move(*answer);
}

async::Task<std::size_t> evict_idle_agent_runtimes(std::shared_ptr<WebApiState> state) {
  auto cache = agent_slots(*state).agent_runtime_cache;
  auto idle = [&](const AgentRuntimeCacheEntry& entry) {
    return cache->clock->now() - entry.last_used >= cache->idle_after && held_by_cache_only(entry);
  };
  // The candidates first, then the runs and queues looked at without the cache lock (they have locks of
  // their own), then the entries taken that are still the same, still idle.
  std::vector<std::pair<std::string, const agent_runtime::AgentRuntime*>> candidates;
  {
    auto guard = co_await cache->mutex.lock();
    for (const auto& [id, entry] : cache->entries)
      if (idle(entry)) candidates.emplace_back(id, entry.runtime.get());
  }
  std::vector<std::pair<std::string, const agent_runtime::AgentRuntime*>> quiet;
  for (auto& candidate : candidates)
    if (!co_await conversation_busy(state, candidate.first)) quiet.push_back(std::move(candidate));
  std::vector<AgentRuntimeCacheEntry> dropped;  // released after the lock
  if (!quiet.empty()) {
    auto guard = co_await cache->mutex.lock();
    for (const auto& [id, runtime] : quiet) {
      auto it = cache->entries.find(id);
      if (it == cache->entries.end() || it->second.runtime.get() != runtime || !idle(it->second)) continue;
      dropped.push_back(std::move(it->second));
      cache->entries.erase(it);
    }
  }
  const std::size_t released = dropped.size();
  if (released == 0) co_return 0;
  TLOG_DEBUG(kTarget, "[web-api] idle agent runtimes released count={}", released);
  dropped.clear();
  // What the runtimes held is free now but still resident. A quiet server gives it back with the rest of
  // its idle release; a busy one at least hands the allocator's free pages back, off the I/O thread (the
  // walk over the arenas takes a while on a large heap).
  if (auto idle = cache->idle_release) {
    idle->request();
    if (co_await idle->look()) co_return released;
  }
  auto trim = []() -> Result<bool> {
    platform::return_free_memory();
    return true;
  };
  (void)co_await async::run_blocking(std::move(trim));
  co_return released;
}

async::Task<void> run_agent_runtime_sweeper(std::shared_ptr<WebApiState> state) {
  auto cache = agent_slots(*state).agent_runtime_cache;
  // A few looks per idle time, so a runtime goes at most a quarter of it late.
  const auto every = std::clamp<std::chrono::milliseconds>(cache->idle_after / 4, std::chrono::milliseconds(100),
                                                           std::chrono::seconds(30));
  for (;;) {
    co_await cache->clock->sleep_for(every);
    (void)co_await evict_idle_agent_runtimes(state);
  }
}

async::Task<void> clear_agent_runtime_cache(std::shared_ptr<WebApiState> state) {
  auto cache = agent_slots(*state).agent_runtime_cache;
  std::map<std::string, AgentRuntimeCacheEntry> dropped;
  {
    auto guard = co_await cache->mutex.lock();
    dropped.swap(cache->entries);
    ++cache->generation;
  }
  // The runtimes are released here, outside the lock, unless a run still holds them.
}

async::Task<void> reset_agent_runtime_services(std::shared_ptr<WebApiState> state) {
  auto guard = co_await agent_slots(*state).services_reset_lock->lock();
  std::shared_ptr<runtime::agent::AgentRuntimeServices> fresh = runtime::agent::build_agent_runtime_services(
      core(*state).user_storage, runtime::tools::builtin_agent_tools());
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
  if (!core(state).user_storage) return tl::unexpected(not_signed_in_error());
  auto paths = core(state).user_storage->require_paths();
  if (!paths) return tl::unexpected(not_signed_in_error());
  return ImChannelsContext{paths->user_root / "channels", core(state).boot.master_key};
}

}  // namespace tarvo::web_api
