#pragma once
// The application state the web API bootstrap builds once per server start: one record of shared handles
// that every route handler and background task clones what it needs from. The stored-state part (data
// home, master key, root store, auth manager, tool registry) stays in `boot`; the rest are the services
// and registries the handlers share. Every registry starts empty; its rules belong to the code that uses it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/async/async_mutex.h"
#include "common/async/channel.h"
#include "common/async/rw_lock.h"
#include "common/async/semaphore.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/result.h"
#include "runtime/events/event_bus.h"
#include "web_api/server/api_error.h"
#include "web_api/server/host_event_broadcast.h"
#include "web_api/jobs/job_table.h"
#include "web_api/runs/run_book.h"
#include "web_api/runtime/runtime_operation.h"
#include "web_api/skills/skill_sync.h"
#include "web_api/web_api_bootstrap.h"

namespace tarvo::agent_runtime {
struct AgentRuntime;
}
namespace tarvo::net {
class HttpClient;
}
namespace tarvo::runtime {
class PendingQueueManager;
class RuntimeRunRegistry;
}  // namespace tarvo::runtime
namespace tarvo::runtime::agent {
struct AgentRuntimeServices;
class AgentServicesSlot;
class TaskNotificationWake;
}  // namespace tarvo::runtime::agent
namespace tarvo::runtime::dependencies {
class ManagedRuntimeManager;
class ManagedRuntimeResolver;
}  // namespace tarvo::runtime::dependencies
namespace tarvo::runtime::mcp {
class McpServerManager;
}
namespace tarvo::runtime::network {
class NetworkProbe;
}
namespace tarvo::server {
class RuntimeEventHostAdapter;
}
namespace tarvo::storage {
class CurrentUserStorage;
class FileManager;
}  // namespace tarvo::storage

namespace tarvo::web_api {

struct SavePathGrants;
class WebAppHost;
class AgentRuntimeEmitter;
struct WebApiState;

// The active user's store, else the data-home store.
struct StoreResolver {
  std::shared_ptr<storage::file_store::FileStore> root_store;
  std::shared_ptr<storage::CurrentUserStorage> user_storage;
  std::shared_ptr<storage::file_store::FileStore> file_store() const;
};

// What the loopback preview resource server serves from; the previews fill it (at most three converted
// documents kept, least recently used dropped first).
struct PreviewResourceRegistry {
  static constexpr std::size_t kCacheEntries = 3;
  std::mutex mutex;
  std::vector<std::string> recent;  // keys, most recent last
};

struct PreviewServerHandle {
  std::uint16_t port = 0;
  async::TaskHandle task;
};

// The keep-awake (power assertion) worker. This build has no platform power assertion: the worker keeps
// the desired state and reports success, so the settings round-trip as the user set them.
class KeepAwakeWorker {
 public:
  Status apply(bool on);
  bool enabled() const;

 private:
  mutable std::mutex mutex_;
  bool on_ = false;
};

// Start times of the cloud login refresh: at most one start per minute.
struct AuthRefreshThrottle {
  async::AsyncMutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last_started;  // guarded by `mutex`
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Conversation id -> the id of its active run; read without waiting by the event emitter.
struct ActiveRuns {
  async::RwLock lock;
  std::map<std::string, std::string> runs;  // guarded by `lock`
};

// One IM channel's followers: conversation id -> the channel's event sender. A writer that fails half-way
// poisons the map; readers then see it as empty.
class ChannelSubscribers {
 public:
  std::optional<async::Sender<HostEvent>> sender_for(const std::string& conversation_id) const;
  void set(std::string conversation_id, async::Sender<HostEvent> sender);
  void remove(const std::string& conversation_id);
  void poison();

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, async::Sender<HostEvent>> senders_;
  bool poisoned_ = false;
};
inline constexpr std::size_t kChannelSubscriberMaps = 6;
using ChannelSubscriberMaps = std::array<std::shared_ptr<ChannelSubscribers>, kChannelSubscriberMaps>;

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

// Conversations whose manual compaction is under way; locked only for one look-up or change, never across
// an await, so a dropped request can release its entry from a destructor.
struct CompactingConversations {
  std::mutex mutex;
  std::set<std::string> ids;  // guarded by `mutex`
};

// The resume request a wake starts: "__resume_from_task_notification__" under a new run id.
struct ResumeRequest {
  std::string conversation_id;
  std::string message;
  std::string run_id;
};
// Starts the conversation's run, or queues the message while it is busy ("该对话正在处理中" when the
// conversation is already in progress).
using StartOrQueueRun =
    std::function<async::Task<ApiResult<void>>(std::shared_ptr<WebApiState>, ResumeRequest)>;
// The lead resume after a teammate's message (session id, agent name, team name).
using LeadResumeFn =
    std::function<async::Task<void>(std::weak_ptr<WebApiState>, std::string, std::string, std::string)>;

struct WebApiState {
  WebApiBootstrap boot;
  HostEventSender host_events;
  std::shared_ptr<const std::filesystem::path> data_home{};
  // The active account's scope; none only in states built by hand for tests (the routes that need an
  // account then answer as signed out).
  std::shared_ptr<storage::CurrentUserStorage> user_storage{};
  std::shared_ptr<storage::FileManager> file_manager{};
  std::shared_ptr<PreviewResourceRegistry> preview_registry{};
  std::shared_ptr<PreviewServerHandle> preview_server{};
  std::shared_ptr<StoreResolver> store_resolver{};
  std::shared_ptr<runtime::dependencies::ManagedRuntimeManager> runtime_manager{};
  std::shared_ptr<ManagedRuntimeStatus> runtime_status = std::make_shared<ManagedRuntimeStatus>();
  // One managed-runtime install at a time: the ensure operations queue on the lock, and every installer
  // (the remote-access start too) claims the slot.
  std::shared_ptr<async::AsyncMutex> runtime_install_lock = std::make_shared<async::AsyncMutex>();
  std::shared_ptr<RuntimeOperationSlot> runtime_operation = std::make_shared<RuntimeOperationSlot>();
  std::shared_ptr<std::atomic<bool>> managed_runtime_enabled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<runtime::agent::AgentServicesSlot> agent_services{};
  std::shared_ptr<WebAppHost> web_host{};
  std::shared_ptr<server::RuntimeEventHostAdapter> runtime_event_sink{};
  runtime::EventBus event_bus = runtime::new_event_bus();
  std::shared_ptr<runtime::RuntimeRunRegistry> run_registry{};
  // The queues of messages sent while their conversation was busy; none only in hand-built states (the
  // pending-items route then lists nothing).
  std::shared_ptr<runtime::PendingQueueManager> pending_queue{};
  std::shared_ptr<net::HttpClient> network_probe_client{};
  std::shared_ptr<runtime::network::NetworkProbe> network_probe{};  // none in hand-built states
  std::shared_ptr<KeepAwakeWorker> keep_awake{};
  std::shared_ptr<SavePathGrants> save_path_grants{};  // the desktop program's; none in the console one

  // The configured MCP servers; every connection made for them gets the switch and the resolver.
  std::shared_ptr<runtime::mcp::McpServerManager> mcp_servers{};
  std::shared_ptr<const runtime::dependencies::ManagedRuntimeResolver> runtime_resolver{};

  std::shared_ptr<AuthRefreshThrottle> auth_refresh = std::make_shared<AuthRefreshThrottle>();
  std::shared_ptr<AgentRuntimeCache> agent_runtime_cache = std::make_shared<AgentRuntimeCache>();
  std::shared_ptr<ActiveRuns> active_runs = std::make_shared<ActiveRuns>();
  std::shared_ptr<CompactingConversations> compacting_conversations = std::make_shared<CompactingConversations>();
  // TARVO_AUTOCOMPACT_THRESHOLD_CHARS as the start read it: the manual compaction's threshold override.
  std::optional<std::uint64_t> autocompact_threshold_override{};
  ChannelSubscriberMaps channel_subscribers = [] {
    ChannelSubscriberMaps maps;
    for (auto& m : maps) m = std::make_shared<ChannelSubscribers>();
    return maps;
  }();
  // Serialises the rebuild of the account-level services with each other and with wake resumes.
  std::shared_ptr<async::AsyncMutex> services_reset_lock = std::make_shared<async::AsyncMutex>();
  // The task-notification wake binding: generation, the services' queue it serves, queued wakes, spawn slot.
  std::shared_ptr<runtime::agent::TaskNotificationWake> task_wake{};

  // The conversation list's repair: the scope generation whose identity pass last completed (0 at start)
  // and the one permit that keeps two identity passes from running at once.
  std::shared_ptr<std::atomic<std::uint64_t>> repaired_scope_generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<async::Semaphore> conversation_repair_gate = std::make_shared<async::Semaphore>(1);

  // How a conversation's agent runtime is built (the real bootstrap unless a test hands in another).
  AgentRuntimeBuilder build_agent_runtime{};
  // The run start the wakes use; none until the run routes provide it (a wake then logs and starts nothing).
  StartOrQueueRun start_or_queue_run{};
  LeadResumeFn resume_lead{};
  // The runs the run routes queued or started, the current run of each conversation, the busy set.
  std::shared_ptr<RunBook> run_book = std::make_shared<RunBook>();
  // Background jobs with their deduplication keys, and the skill sync's lock, startup record and schedule.
  std::shared_ptr<JobTable> job_table = std::make_shared<JobTable>();
  std::shared_ptr<SkillSyncControl> skill_sync = std::make_shared<SkillSyncControl>();
};

}  // namespace tarvo::web_api
