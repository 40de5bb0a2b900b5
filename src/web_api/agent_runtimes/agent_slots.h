#pragma once
// The application state's slice of agent runtimes: the account-level agent services, the runtime event
// bus and its host adapter, the run registry, the cache of built runtimes and how one is built, the
// active run of each conversation, the IM channels' followers and the task-notification wake.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/async/async_mutex.h"
#include "common/async/channel.h"
#include "common/async/rw_lock.h"
#include "common/async/task.h"
#include "common/result.h"
#include "runtime/events/event_bus.h"
#include "web_api/server/host_event_sender.h"

namespace tarvo::agent_runtime {
struct AgentRuntime;
}
namespace tarvo::runtime {
class RuntimeRunRegistry;
}
namespace tarvo::runtime::agent {
struct AgentRuntimeServices;
class AgentServicesSlot;
class TaskNotificationWake;
}  // namespace tarvo::runtime::agent
namespace tarvo::server {
class RuntimeEventHostAdapter;
}

namespace tarvo::web_api {

struct WebApiState;
class AgentRuntimeEmitter;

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

struct AgentSlots {
  std::shared_ptr<runtime::agent::AgentServicesSlot> agent_services{};
  std::shared_ptr<server::RuntimeEventHostAdapter> runtime_event_sink{};
  runtime::EventBus event_bus = runtime::new_event_bus();
  std::shared_ptr<runtime::RuntimeRunRegistry> run_registry{};
  std::shared_ptr<AgentRuntimeCache> agent_runtime_cache = std::make_shared<AgentRuntimeCache>();
  std::shared_ptr<ActiveRuns> active_runs = std::make_shared<ActiveRuns>();
  ChannelSubscriberMaps channel_subscribers = [] {
    ChannelSubscriberMaps maps;
    for (auto& m : maps) m = std::make_shared<ChannelSubscribers>();
    return maps;
  }();
  // Serialises the rebuild of the account-level services with each other and with wake resumes.
  std::shared_ptr<async::AsyncMutex> services_reset_lock = std::make_shared<async::AsyncMutex>();
  // The task-notification wake binding: generation, the services' queue it serves, queued wakes, spawn slot.
  std::shared_ptr<runtime::agent::TaskNotificationWake> task_wake{};
  // How a conversation's agent runtime is built (the real bootstrap unless a test hands in another).
  AgentRuntimeBuilder build_agent_runtime{};
};

AgentSlots& agent_slots(WebApiState& state);
const AgentSlots& agent_slots(const WebApiState& state);

}  // namespace tarvo::web_api
