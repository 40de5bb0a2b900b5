#pragma once
// The application state's slice of agent runtimes: the account-level agent services, the runtime event
// bus and its host adapter, the run registry, the cache of built runtimes and how one is built, the
// active run of each conversation, the IM channels' followers and the task-notification wake.
#include <memory>

#include "common/async/async_mutex.h"
#include "runtime/events/event_bus.h"
#include "web_api/agent_runtimes/active_runs.h"
#include "web_api/agent_runtimes/agent_runtime_build.h"
#include "web_api/agent_runtimes/channel_subscribers.h"

namespace tarvo::runtime {
namespace run { class RuntimeRunRegistry; }
}
namespace tarvo::runtime::agent {
class AgentServicesSlot;
class TaskNotificationWake;
}  // namespace tarvo::runtime::agent
namespace tarvo::server {
namespace turn_host { class RuntimeEventHostAdapter; }
}

namespace tarvo::web_api {

struct WebApiState;

struct AgentSlots {
  std::shared_ptr<runtime::agent::AgentServicesSlot> agent_services{};
  std::shared_ptr<server::turn_host::RuntimeEventHostAdapter> runtime_event_sink{};
  runtime::events::EventBus event_bus = runtime::events::new_event_bus();
  std::shared_ptr<runtime::run::RuntimeRunRegistry> run_registry{};
  std::shared_ptr<AgentRuntimeCache> agent_runtime_cache = std::make_shared<AgentRuntimeCache>();
  std::shared_ptr<ActiveRuns> active_runs = std::make_shared<ActiveRuns>();
  ChannelSubscriberMaps channel_subscribers = make_channel_subscriber_maps();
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
