#pragma once
// The account-level services of the agent runtime: one record of shared handles, rebuilt whole when the
// signed-in account changes and held behind one reader-writer slot that every user of it reads. The
// members are declared here in their fixed order; their types belong to the agents-and-teams code.
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/result.h"
#include "runtime/agent/builtin_agents.h"
#include "runtime/agent/team_registries.h"

namespace tarvo::storage {
class AccountHandle;
class CurrentUserStorage;
}

namespace tarvo::runtime::agent {

class AgentRegistry;
struct AgentStores;  // the invocation store and the sub-agent transcript store, as one shared pair
class AsyncTaskStore;
class LeadIdleSupervisor;
class TaskNotificationQueue;
class AgentWorkerTasks;

struct AgentRuntimeServices {
  std::shared_ptr<AgentRegistry> agent_registry;
  std::shared_ptr<AgentStores> agent_stores;
  std::shared_ptr<TeamRegistry> team_registry;
  std::shared_ptr<AgentNameRegistry> agent_names;
  std::shared_ptr<TeammateInboxRegistry> inbox_registry;
  std::shared_ptr<TeammateCancellationRegistry> cancellation_registry;
  std::shared_ptr<LeadIdleSupervisor> lead_idle_supervisor;
  std::shared_ptr<TaskNotificationQueue> task_notifications;
  std::shared_ptr<AsyncTaskStore> background_tasks;
  std::shared_ptr<storage::CurrentUserStorage> user_storage;
  // The account whose folders they were built from (none: no account was signed in).
  std::shared_ptr<const storage::AccountHandle> account;
  // The running teammates and background sub-agents, which the host's stop ends.
  std::shared_ptr<AgentWorkerTasks> worker_tasks;
};

// Builds the services of the account `user_storage` has active now (its handle is taken once): the
// built-in definitions and then the user's agents/*.md, the invocation and transcript stores under the user
// root (the data home without a user), and empty queues and stores. Never fails: an unreadable agent folder
// or file is a warning and is passed over; stores that cannot be opened are replaced by memory-only ones
// with the warning "[agent-runtime-services] storage unavailable: <error>". The team registries and the
// lead-idle supervisor start empty, and the lead wake function is left to the host to install.
// `builtin_tools` fills the builtin agents' tool lists.
std::shared_ptr<AgentRuntimeServices> build_agent_runtime_services(
    std::shared_ptr<storage::CurrentUserStorage> user_storage, BuiltinAgentTools builtin_tools);
// The same for the account of `account` (none: the data home's), whoever is signed in now: what a run
// begun for that account is built from.
std::shared_ptr<AgentRuntimeServices> build_agent_runtime_services(
    std::shared_ptr<const storage::AccountHandle> account, std::shared_ptr<storage::CurrentUserStorage> user_storage,
    BuiltinAgentTools builtin_tools);

// Registers every agents/*.md of `folder` (exact extension "md", listing order, the last file of a name
// wins); a file that fails is logged as "agent md parse failed [user] <path>: <message>" and skipped.
void load_user_agent_files(AgentRegistry& registry, const std::filesystem::path& folder);

inline constexpr const char* kAgentServicesPoisonedText = "agent runtime services lock poisoned";

// The slot: readers copy the current record's handle under the read side; a replacement takes the write
// side. A replacement that fails half-way (its builder throws) poisons the slot, and every later read fails
// with kAgentServicesPoisonedText.
class AgentServicesSlot {
 public:
  explicit AgentServicesSlot(std::shared_ptr<const AgentRuntimeServices> services = nullptr)
      : services_(std::move(services)) {}

  Result<std::shared_ptr<const AgentRuntimeServices>> read() const {
    std::shared_lock lock(mutex_);
    if (poisoned_) return fail(kAgentServicesPoisonedText);
    return services_;
  }

  void replace(std::shared_ptr<const AgentRuntimeServices> services) {
    std::unique_lock lock(mutex_);
    services_ = std::move(services);
  }

  // Runs `build` under the write side and installs what it returns; an exception leaving it poisons the slot
  // and is passed on.
  template <class F>
  void replace_with(F&& build) {
    std::unique_lock lock(mutex_);
    try {
      services_ = build();
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const AgentRuntimeServices> services_;
  bool poisoned_ = false;
};

}  // namespace tarvo::runtime::agent
