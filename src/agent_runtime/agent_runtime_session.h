#pragma once
// The session runtime of a conversation's agent runtime: one per runtime, so every turn run through it and
// the stop of its session see the same stores (the turns' cancellation handles, the pending permission
// requests and interactions) and the same team registries. Turns run on it emit on the runtime's own bus.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/events/event_bus.h"
#include "runtime/worker/runtime_tool_sets.h"

namespace tarvo::runtime {
namespace session { struct SessionRuntime; }
namespace permissions {
class PermissionStore;
}
namespace agent {
struct AgentRuntimeServices;
}
}  // namespace tarvo::runtime
namespace tarvo::server {
namespace turn_host { struct ChatRuntime; }
}
namespace tarvo::storage::file_store {
class ConversationMetaReader;
class FileStore;
}  // namespace tarvo::storage::file_store

namespace tarvo::agent_runtime {

struct ConversationSessionInputs {
  std::shared_ptr<server::turn_host::ChatRuntime> chat_runtime;  // its turn host and compaction summariser
  runtime::events::EventBus bus;
  std::shared_ptr<runtime::permissions::PermissionStore> permission_store;
  std::shared_ptr<const runtime::agent::AgentRuntimeServices> agent_services;  // none: no team registries
  // Where the conversation's authorised workspace and folder are read.
  std::shared_ptr<storage::file_store::ConversationMetaReader> meta_reader;
  std::shared_ptr<storage::file_store::FileStore> active_store;
  // What the turns' tool sets need beside the chat runtime's services.
  std::string conversation_id;
  std::filesystem::path workspace;
  std::optional<runtime::tools::MarketplaceInstallDirs> marketplace_install;
  std::optional<std::string> employee_id;  // the agenda tools' employee; none: no agenda tools
};

// Each turn builds its own tool set over the chat runtime's tool registry (none: the session's turns run
// no tools).
std::shared_ptr<runtime::session::SessionRuntime> build_conversation_session(ConversationSessionInputs inputs);

}  // namespace tarvo::agent_runtime
