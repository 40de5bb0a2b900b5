#pragma once
// What a conversation's turns build their tool sets from: the process-wide tool registry and the account's
// services (user root, stored files, cloud login, skills, background tasks, agent records), with the Agent
// tool's launcher for sub-agents and teammates. The session runtime adds each turn's workspace,
// conversation and run and builds the set anew for every turn.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/events/event_bus.h"
#include "runtime/worker/runtime_tool_sets.h"

namespace tarvo::server {
namespace turn_host { struct ChatRuntime; }
}
namespace tarvo::storage::file_store {
class FileStore;
}
namespace tarvo::runtime::agent {
struct AgentRuntimeServices;
}

namespace tarvo::agent_runtime {

struct ConversationToolInputs {
  std::shared_ptr<server::turn_host::ChatRuntime> chat_runtime;  // registry, login, skills, files, gateway, settings
  std::shared_ptr<const runtime::agent::AgentRuntimeServices> agent_services;  // none: no agents or tasks
  std::shared_ptr<storage::file_store::FileStore> active_store;
  runtime::events::EventBus bus;  // where the workers' events go
  std::string conversation_id;
  std::filesystem::path workspace;  // the conversation's authorised folder, for the workers
  std::optional<runtime::tools::MarketplaceInstallDirs> marketplace_install;
  std::optional<std::string> employee_id;  // the agenda tools' employee; none: no agenda tools
};

// The lead's services. Workers get the same minus the marketplace folders, the user storage and the Agent
// tool's own service (so no launcher holds itself).
runtime::tools::ToolBuildContext conversation_tool_build(const ConversationToolInputs& inputs);

}  // namespace tarvo::agent_runtime
