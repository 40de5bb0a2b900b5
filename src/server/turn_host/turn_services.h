#pragma once
// What each turn's session runtime and query engine are built from: the host, a tool execution context to
// copy (its workspace root fixed when the runtime was built, with a file-state cache of its own), the run
// suspension, the compaction summariser and the handles the agent runtime services hand over.
#include <memory>

namespace tarvo::llm {
class CompactSummaryClient;
}
namespace tarvo::runtime::tools {
struct ToolExecutionContext;
}
namespace tarvo::runtime::agent {
struct AgentRuntimeServices;
}
namespace tarvo::runtime::chat {
class ChatRuntimeHost;
}

namespace tarvo::server::turn_host {

class RunSuspension;
class ChatRuntimeHost;

inline constexpr std::size_t kTurnFileStateCacheEntries = 100;

struct ChatTurnServices {
  // The host operations over a copy of the runtime's state, and the same in the turn driver's shape.
  std::shared_ptr<ChatRuntimeHost> host;
  std::shared_ptr<runtime::chat::ChatRuntimeHost> turn_host;
  std::shared_ptr<const runtime::tools::ToolExecutionContext> tool_context;
  std::shared_ptr<RunSuspension> run_suspension;
  std::shared_ptr<llm::CompactSummaryClient> compact_summary;
  std::shared_ptr<const runtime::agent::AgentRuntimeServices> agent_services;
};

}  // namespace tarvo::server::turn_host
