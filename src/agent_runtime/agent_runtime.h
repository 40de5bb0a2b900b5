#pragma once
// The agent runtime of one conversation: the chat runtime with its own user storage, stores, permission
// store, skills and event sink, built once per conversation by bootstrap_agent_runtime and shared between
// the caller's cache and every run that uses it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent_runtime/agent_runtime_bootstrap.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/events/event_bus.h"
#include "storage/file_store/conversation_records.h"

namespace tarvo::server {
namespace turn_host { struct ChatRuntime; }
}
namespace tarvo::storage::file_store {
class ConversationMetaReader;
}
namespace tarvo::runtime {
namespace session { struct SessionRuntime; class TitleModelClient; }
namespace run { class RuntimeRunRegistry; }
}  // namespace tarvo::runtime

namespace tarvo::agent_runtime {

class HeadlessEventSink;

struct AgentRuntime {
  std::shared_ptr<server::turn_host::ChatRuntime> chat_runtime;
  std::string conversation_id;
  storage::file_store::AuthorizedWorkspace authorized_workspace;
  std::string model;  // may be empty
  std::filesystem::path primary_workspace;
  std::vector<std::string> visible_tools;    // names, in the order built
  std::shared_ptr<HeadlessEventSink> event_sink;  // the bus holds it only weakly
  std::shared_ptr<storage::file_store::FileStore> active_store;
  std::shared_ptr<storage::file_store::ConversationMetaReader> meta_reader;
  std::uint8_t variant_flag = 0;
  // The runtime's private bus: turns run through this runtime emit on it.
  runtime::events::EventBus event_bus = runtime::events::new_event_bus();
  // The conversation's session: every turn of this runtime runs on it, so a stop finds the turn's handle
  // and the questions it waits for.
  std::shared_ptr<runtime::session::SessionRuntime> session;
  std::shared_ptr<runtime::run::RuntimeRunRegistry> run_registry;  // none: no streaming task to cancel
  // Asked for the titles of new conversations after headless turns; none: the chat runtime's gateway.
  std::shared_ptr<runtime::session::TitleModelClient> title_model;
};

// Prepares and assembles the conversation's runtime; the first failing step ends it with its error and
// nothing is undone.
async::Task<Result<std::shared_ptr<AgentRuntime>>> bootstrap_agent_runtime(AgentRuntimeRequest request);

}  // namespace tarvo::agent_runtime
