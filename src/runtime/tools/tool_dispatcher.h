#pragma once
// The dispatcher of one chat or worker context: finds a call's tool, runs the pre-tool hooks, decides the
// permission (a decision handed in, else the tool's pre-check, else the capability resolver), applies the
// mode and the asynchronous-runner rule, validates, runs the tool and the post-tool hooks, and writes a
// diagnostic record for every step. It never asks the user: an ask or an interaction leaves it as an
// outcome for the running turn.
//
//   auto dispatcher = std::make_shared<ToolDispatcher>(std::make_shared<StorelessCapabilityResolver>());
//   dispatcher->register_tool(std::make_shared<ReadTool>());
//   DispatchOutcome outcome = co_await dispatch_tool_call(dispatcher, "Read", input, context);
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "runtime/run/permission_mode.h"
#include "runtime/tools/capability_resolver.h"
#include "runtime/tools/runtime_tool.h"
#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::tools {

inline constexpr const char* kDispatcherLogTarget = "app_lib::runtime::tools::dispatcher";

struct ToolExecutionStarted {
  std::string conversation_id;
  std::string run_id;
  std::string tool_name;
  std::string tool_call_id;
  std::optional<std::string> text_a;  // always empty from the dispatcher
  std::optional<std::string> text_b;
};
struct ToolExecutionFinished {
  std::string conversation_id;
  std::string run_id;
  std::string tool_call_id;
  std::optional<std::string> text_a;
  std::optional<std::string> text_b;
  bool succeeded = false;  // `call` answered a ToolResult (whatever its is_error)
};

// Told when an allowed call starts running and, exactly once, when its dispatch ends (also when the
// dispatch is dropped unfinished). Called synchronously; must not block.
class ToolExecutionObserver {
 public:
  virtual ~ToolExecutionObserver() = default;
  virtual void tool_execution_started(ToolExecutionStarted record) = 0;
  virtual void tool_execution_finished(ToolExecutionFinished record) = 0;
};

namespace dispatch_outcome {
struct Completed {
  ToolResult tool_result;
  std::vector<std::string> lifecycle_events;
  std::optional<ContextModifierMessage> context_modifier_message;
  std::optional<std::string> stop_reason;  // from the post-tool hooks
  bool prevent_continuation = false;
  std::uint64_t result_size_limit = kDefaultResultSizeLimit;
};
struct AskRequired {
  PermissionAsk ask;
};
struct InteractionRequired {
  std::shared_ptr<const PendingUserInteraction> interaction;
};
struct Failed {
  ToolError error;
};
}  // namespace dispatch_outcome

using DispatchOutcome = std::variant<dispatch_outcome::Completed, dispatch_outcome::AskRequired,
                                     dispatch_outcome::InteractionRequired, dispatch_outcome::Failed>;

// "Default", "Plan", "DontAsk", "AcceptEdits", "FullAccess".

// The mode rule: only an Ask changes (plan and dontAsk deny, fullAccess allows); T is the tool's name.
PermissionResult apply_permission_mode(PermissionResult decision, run::PermissionMode mode, std::string_view tool);
// Still an Ask in an asynchronous runner: auto-denied.
PermissionResult apply_async_runner_rule(PermissionResult decision, bool is_async, std::string_view tool);

class ToolDispatcher {
 public:
  explicit ToolDispatcher(std::shared_ptr<const CapabilityResolver> capability_resolver,
                          std::shared_ptr<ToolExecutionObserver> execution_observer = nullptr);

  // Inserts the tool under its own name, replacing one registered under that name.
  void register_tool(std::shared_ptr<const RuntimeTool> tool);
  // The registered tool of that name, or null.
  std::shared_ptr<const RuntimeTool> find_tool(std::string_view name) const;
  // The tool's cancellation_flag; none for an unknown tool.
  std::optional<bool> query_tool_cancel_flag(std::string_view name) const;
  // The tool's is_concurrency_safe(input); none for an unknown tool.
  std::optional<bool> query_tool_concurrency_safe(std::string_view name, const nlohmann::json& input) const;

  const std::shared_ptr<const CapabilityResolver>& capability_resolver() const {
    return capability_resolver_;
  }
  const std::shared_ptr<ToolExecutionObserver>& execution_observer() const { return execution_observer_; }

 private:
  std::shared_ptr<const CapabilityResolver> capability_resolver_;
  std::shared_ptr<ToolExecutionObserver> execution_observer_;
  mutable std::shared_mutex tools_lock_;
  std::map<std::string, std::shared_ptr<const RuntimeTool>, std::less<>> tools_;
};

// The tool's catalog entry (awaited outside the lock); none for an unknown tool.
async::Task<std::optional<ToolCatalogEntryMeta>> tool_catalog_entry(
    std::shared_ptr<const ToolDispatcher> dispatcher, std::string name);

// Runs one call from start to finish. Records go to logs/metrics.jsonl under the registered data home.
async::Task<DispatchOutcome> dispatch_tool_call(std::shared_ptr<const ToolDispatcher> dispatcher,
                                                std::string tool_name, nlohmann::json input,
                                                ToolExecutionContext context);

}  // namespace tarvo::runtime::tools
