#pragma once
// The per-run object through which a chat turn executes the tool calls the model asked for. The tool
// round hands every call to `execute_round_tool_call`, which gives it its own cancellation handle (shielded
// from SoftStop for tools that ask for it) and never fails; the turn driver may call `execute_tool_call`
// directly. Each call is announced on the bus (ToolExecuting, then ToolCompleted unless it waits for a
// permission decision or an answer from the user).
//
//   auto engine = std::make_shared<QueryEngine>();  // filled by the session runtime
//   ToolCallOutcome outcome = co_await execute_round_tool_call(engine, call);
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/agent/agent_run_context.h"
#include "runtime/events/event_bus.h"
#include "runtime/permissions/permission_store.h"
#include "runtime/tools/tool_dispatcher.h"

namespace tarvo::runtime::query_engine {

struct PermissionDenial {
  std::string tool_name;
  std::string tool_call_id;
  std::string message;
  bool operator==(const PermissionDenial&) const = default;
};

// Shared maps of a run, each behind its own mutex (never held across an await).
struct RunLocalPathGrants {
  std::mutex mutex;
  std::vector<std::filesystem::path> dirs;  // the run's extra working directories (attachment folders)
};
struct RunLocalDenyScopes {
  std::mutex mutex;
  std::map<std::string, std::vector<runtime::permissions::PathGrant>>
      scopes;  // run id -> the run's path denials
};
struct PermissionDenials {
  std::mutex mutex;
  std::vector<PermissionDenial> denials;
};

struct QueryEngine {
  std::shared_ptr<const runtime::tools::ToolDispatcher> dispatcher;  // none: no tool can run
  // The tools this step may call, compared exactly and named in this order to the model when it asks for
  // another; none allows every tool.
  std::optional<std::vector<std::string>> allowed_tool_names;
  agent::AgentRunContext run_context;
  events::EventBus bus;
  std::shared_ptr<permissions::PermissionStore> permission_store;
  std::shared_ptr<const runtime::tools::PathPermissionContext>
      fixed_permission_context;  // used without a store
  std::optional<std::string> authorized_workspace;
  std::optional<std::string> default_folder;
  std::optional<std::filesystem::path> override_root;
  std::shared_ptr<const std::vector<hooks::HookDefinition>> hook_config;
  bool is_async = false;  // a teammate or sub-agent runner
  std::shared_ptr<RunLocalPathGrants> run_local_grants = std::make_shared<RunLocalPathGrants>();
  std::shared_ptr<RunLocalDenyScopes> deny_scopes = std::make_shared<RunLocalDenyScopes>();
  std::shared_ptr<PermissionDenials> denials = std::make_shared<PermissionDenials>();
  std::shared_ptr<agent::TeamRegistry> team_registry;
  agent::AgentRuntimeRegistries registries;
  // The session's tool context that every call starts from (its file-state cache, conversation folder,
  // team wiring); the call then sets its own ids, handle, capability context and services over it.
  std::shared_ptr<const runtime::tools::ToolExecutionContext> base_context;
};

namespace outcome {
struct Completed {
  std::string tool_call_id;
  std::string tool_name;
  runtime::tools::ToolResult result;
  std::string message_id;
  std::uint64_t result_size_limit = tools::kDefaultResultSizeLimit;
  std::optional<tools::ContextModifierMessage> context_modifier_message;
  std::optional<std::string> stop_reason;
  bool prevent_continuation = false;
};
struct AskRequired {
  std::string tool_call_id;
  std::string tool_name;
  nlohmann::json input;
  tools::PermissionAsk ask;
  std::vector<std::string> capability_keys;
};
struct InteractionRequired {
  std::string tool_call_id;
  std::string tool_name;
  nlohmann::json input;
  std::shared_ptr<const tools::PendingUserInteraction> interaction;
};
}  // namespace outcome
using ToolCallOutcome = std::variant<outcome::Completed, outcome::AskRequired, outcome::InteractionRequired>;

inline constexpr const char* kNoDispatcherText = "tool dispatcher not configured";

// The capability context of one call: the workspace (the authorised one, else the default folder), the
// override root and the path permission context of the call.
tools::CapabilityContext build_capability_context(const QueryEngine& engine,
                                                  const agent::AgentRunContext& run_context);

// The path permission context of one call of `engine`'s run (rebuilt for every call).
runtime::tools::PathPermissionContext build_turn_permission_ctx(const QueryEngine& engine,
                                                                const agent::AgentRunContext& run_context);

// Runs one call with `run_context` (the engine's own, or a round's copy). Fails without a dispatcher and
// when an event cannot be emitted; tool errors are Completed outcomes. `resolved_permission` is the
// decision of a replayed call whose ask the user answered; `interaction_answer` the user's answer to the
// question a replayed call asked. The call itself is the context's current tool call request.
async::Task<Result<ToolCallOutcome>> execute_tool_call(
    std::shared_ptr<QueryEngine> engine, agent::AgentRunContext run_context,
    runtime::tools::RuntimeToolCall call,
    std::optional<tools::PermissionResult> resolved_permission = std::nullopt,
    std::optional<nlohmann::json> interaction_answer = std::nullopt);

// The handle of one call of a tool round: a child of the run's handle, shielded from SoftStop unless the
// dispatcher knows the tool and its cancellation flag is false.
cancellation::CancellationHandle round_call_handle(const QueryEngine& engine, const std::string& tool_name);

// One call of a tool round, under its own handle; an error becomes a failed Completed result.
async::Task<ToolCallOutcome> execute_round_tool_call(std::shared_ptr<QueryEngine> engine,
                                                     runtime::tools::RuntimeToolCall call);

}  // namespace tarvo::runtime::query_engine
