#pragma once
// The per-run object through which a chat turn executes the tool calls the model asked for. The tool
// round hands every call to `execute_round_tool_call`, which gives it its own cancellation handle (shielded
// from SoftStop for tools that ask for it) and never fails; the turn driver may call `execute_tool_call`
// directly. Each call is announced on the bus (ToolExecuting, then ToolCompleted unless it waits for a
// permission decision or an answer from the user).
//
//   auto engine = std::make_shared<QueryEngine>();  // filled by the session runtime
//   ToolCallOutcome outcome = co_await execute_round_tool_call(engine, call);
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/async/task.h"
#include "common/result.h"
#include "runtime/agent/agent_run_context.h"
#include "runtime/events/event_bus.h"
#include "runtime/query_engine/tool_interface.h"

namespace tarvo::runtime {

struct PermissionDenial {
  std::string tool_name;
  std::string tool_call_id;
  std::string message;
  bool operator==(const PermissionDenial&) const = default;
};

// Shared maps of a run, each behind its own mutex (never held across an await).
struct RunLocalPathGrants {
  std::mutex mutex;
  std::map<std::string, std::string> grants;  // path -> where the grant came from
};
struct RunLocalDenyScopes {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> scopes;  // run id -> denied path scopes
};
struct PermissionDenials {
  std::mutex mutex;
  std::vector<PermissionDenial> denials;
};

struct QueryEngine {
  std::shared_ptr<ToolDispatcher> dispatcher;  // none: no tool can run
  AgentRunContext run_context;
  EventBus bus;
  std::shared_ptr<PermissionStore> permission_store;
  std::shared_ptr<const TurnPermissionContext> fixed_permission_context;  // used without a store
  std::optional<std::string> authorized_workspace;
  std::optional<std::string> default_folder;
  std::shared_ptr<RunLocalPathGrants> run_local_grants = std::make_shared<RunLocalPathGrants>();
  std::shared_ptr<RunLocalDenyScopes> deny_scopes = std::make_shared<RunLocalDenyScopes>();
  std::shared_ptr<PermissionDenials> denials = std::make_shared<PermissionDenials>();
  std::shared_ptr<TeamRegistry> team_registry;
  AgentRuntimeRegistries registries;
};

namespace outcome {
struct Completed {
  std::string tool_call_id;
  std::string tool_name;
  ToolResult result;
  std::string message_id;
};
struct AskRequired {
  std::string tool_call_id;
  std::string tool_name;
  nlohmann::json input;
  std::string decision;
  std::vector<std::string> capability_keys;
};
struct InteractionRequired {
  std::string tool_call_id;
  std::string tool_name;
  nlohmann::json input;
  nlohmann::json payload;
};
}  // namespace outcome
using ToolCallOutcome = std::variant<outcome::Completed, outcome::AskRequired, outcome::InteractionRequired>;

inline constexpr const char* kNoDispatcherText = "tool dispatcher not configured";

// The path permission context of one call of `engine`'s run (rebuilt for every call).
TurnPermissionContext build_turn_permission_ctx(const QueryEngine& engine,
                                                const AgentRunContext& run_context);

// Runs one call with `run_context` (the engine's own, or a round's copy). Fails without a dispatcher and
// when an event cannot be emitted; tool errors are Completed outcomes.
async::Task<Result<ToolCallOutcome>> execute_tool_call(std::shared_ptr<QueryEngine> engine,
                                                       AgentRunContext run_context, RuntimeToolCall call);

// One call of a tool round, under its own handle; an error becomes a failed Completed result.
async::Task<ToolCallOutcome> execute_round_tool_call(std::shared_ptr<QueryEngine> engine,
                                                     RuntimeToolCall call);

}  // namespace tarvo::runtime
