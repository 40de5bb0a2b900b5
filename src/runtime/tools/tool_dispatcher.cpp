#include "runtime/tools/tool_dispatcher.h"

#include <mutex>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "logging/logging.h"
#include "logging/telemetry.h"
#include "runtime/tools/builtin/shell_confinement.h"
#include "runtime/tools/shell/shell_task_modes.h"
#include "storage/tarvo_home.h"

namespace tarvo::runtime::tools {

namespace {

constexpr std::size_t kFailureTextChars = 400;

// The first `limit` characters (UTF-8 scalars; a stray byte counts as one) of `text`.
std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) {
      if (chars == limit) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::string decision_trace_text(const PermissionResult& decision) {
  if (std::holds_alternative<PermissionAllow>(decision)) return "Allow";
  if (const auto* deny = std::get_if<PermissionDeny>(&decision)) return "Deny(" + deny->message + ")";
  return "Ask(" + std::get<PermissionAsk>(decision).message + ")";
}

// Where the dispatch's records go and which call they name.
struct Recorder {
  std::filesystem::path data_home;
  std::string conversation_id;
  std::string run_id;
  std::string tool_call_id;
  std::string tool_name;

  logging::telemetry::DiagnosticEntry entry(std::string_view event) const {
    auto e = logging::telemetry::diagnostic_entry_new(event);
    e = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(e), conversation_id);
    e = logging::telemetry::diagnostic_entry_with_run_id(std::move(e), run_id);
    e = logging::telemetry::diagnostic_entry_with_tool_call_id(std::move(e), tool_call_id);
    return e;
  }
  // metrics.jsonl is opened and appended per record: off the I/O thread, and awaited, so that a dispatch's
  // records keep their order. Callers build the task first and then await it (g++ 12 mishandles temporaries
  // inside a co_await operand).
  async::Task<void> ok(std::string event, nlohmann::json payload) const {
    auto e = entry(event);
    e.ok = true;
    payload["toolName"] = tool_name;
    co_await write(logging::telemetry::diagnostic_entry_with_payload(std::move(e), std::move(payload)));
  }
  async::Task<void> failed(ToolError error) const {
    const std::string cut = first_chars(tool_error_text(error), kFailureTextChars);
    auto e = logging::telemetry::diagnostic_entry_with_error(entry("tool.execute.failed"), cut);
    nlohmann::json payload = nlohmann::json::object();
    payload["category"] = std::string(tool_error_category(error));
    // Masked like the record's error text: a secret in a tool's failure must not land in the clear.
    payload["errorMessage"] = logging::telemetry::redact_secrets(cut);
    payload["toolName"] = tool_name;
    co_await write(logging::telemetry::diagnostic_entry_with_payload(std::move(e), std::move(payload)));
  }
  async::Task<void> write(logging::telemetry::DiagnosticEntry e) const {
    auto append = [home = data_home, e = std::move(e)]() mutable { logging::telemetry::record_diagnostic(home, std::move(e)); };
    auto done = co_await async::run_blocking(std::move(append));
    (void)done;  // a lost diagnostic does not disturb the call
  }
};

// The observer's finish notice of one dispatch: delivered once, at the end or when the dispatch is dropped.
class FinishNotice {
 public:
  FinishNotice(std::shared_ptr<ToolExecutionObserver> observer, ToolExecutionFinished record)
      : observer_(std::move(observer)), record_(std::move(record)) {}
  FinishNotice(const FinishNotice&) = delete;
  FinishNotice& operator=(const FinishNotice&) = delete;
  ~FinishNotice() { deliver(); }

  void succeeded() { record_.succeeded = true; }
  void deliver() {
    if (!observer_) return;
    auto observer = std::move(observer_);
    observer_.reset();
    observer->tool_execution_finished(record_);
  }

 private:
  std::shared_ptr<ToolExecutionObserver> observer_;
  ToolExecutionFinished record_;
};

std::vector<hooks::HookDefinition> matching_hooks(const ToolExecutionContext& context, hooks::HookEvent event,
                                           const std::string& tool_name) {
  std::vector<hooks::HookDefinition> out;
  if (!context.hook_config) return out;
  for (const auto& hook : *context.hook_config)
    if (hook.event == event && (!hook.matcher || *hook.matcher == tool_name)) out.push_back(hook);
  return out;
}

std::optional<std::filesystem::path> primary_root(const ToolExecutionContext& context) {
  if (!context.capability_context) return std::nullopt;
  return context.capability_context->primary_root;
}

// Where the call's hooks may write: as the run's shell commands may in its mode. A call without a
// workspace view still has its mode, and then only the temporary folders are writable. Run on the blocking
// pool: canonicalising the folders reads the disk.
auto hook_confinement_plan(const ToolExecutionContext& context) {
  CapabilityContext bare;
  bare.path_permissions.mode = context.permission_mode;
  return [capability = context.capability_context, bare = std::move(bare)] {
    return builtin::hook_write_confinement(capability ? *capability : bare);
  };
}

}  // namespace

PermissionResult apply_permission_mode(PermissionResult decision, run::PermissionMode mode,
                                       std::string_view tool) {
  if (!std::holds_alternative<PermissionAsk>(decision)) return decision;
  const std::string t(tool);
  switch (mode) {
    case run::PermissionMode::Plan:
      return PermissionDeny{
          "Tool '" + t + "' requires permission, but current mode is plan (read-only planning phase).",
          PermissionReason::mode("plan")};
    case run::PermissionMode::DontAsk:
      return PermissionDeny{"Tool '" + t + "' requires permission, but current mode is dontAsk.",
                            PermissionReason::mode("dontAsk")};
    case run::PermissionMode::FullAccess:
      return PermissionAllow{std::nullopt, PermissionReason::mode("fullAccess")};
    case run::PermissionMode::Default:
    case run::PermissionMode::AcceptEdits:
      break;
  }
  return decision;
}

PermissionResult apply_async_runner_rule(PermissionResult decision, bool is_async, std::string_view tool) {
  if (!is_async || !std::holds_alternative<PermissionAsk>(decision)) return decision;
  return PermissionDeny{
      "Tool '" + std::string(tool) +
          "' requires user permission, but this runner is async (Teammate / sub-agent) and cannot "
          "surface a prompt — auto-denied.",
      PermissionReason::mode("async")};
}

ToolDispatcher::ToolDispatcher(std::shared_ptr<const CapabilityResolver> capability_resolver,
                               std::shared_ptr<ToolExecutionObserver> execution_observer)
    : capability_resolver_(std::move(capability_resolver)),
      execution_observer_(std::move(execution_observer)) {}

void ToolDispatcher::register_tool(std::shared_ptr<const RuntimeTool> tool) {
  if (!tool) return;
  std::string name = tool->name();
  std::shared_ptr<const RuntimeTool> replaced;
  {
    std::unique_lock lock(tools_lock_);
    auto& slot = tools_[std::move(name)];
    replaced = std::exchange(slot, std::move(tool));
  }
  // `replaced` is released here, outside the lock.
}

std::shared_ptr<const RuntimeTool> ToolDispatcher::find_tool(std::string_view name) const {
  std::shared_lock lock(tools_lock_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

std::optional<bool> ToolDispatcher::query_tool_cancel_flag(std::string_view name) const {
  auto tool = find_tool(name);
  if (!tool) return std::nullopt;
  return tool->cancellation_flag();
}

std::optional<bool> ToolDispatcher::query_tool_concurrency_safe(std::string_view name,
                                                                const nlohmann::json& input) const {
  auto tool = find_tool(name);
  if (!tool) return std::nullopt;
  return tool->is_concurrency_safe(input);
}

async::Task<std::optional<ToolCatalogEntryMeta>> tool_catalog_entry(
    std::shared_ptr<const ToolDispatcher> dispatcher, std::string name) {
  auto tool = dispatcher ? dispatcher->find_tool(name) : nullptr;
  if (!tool) co_return std::nullopt;
  co_return co_await tool->catalog_entry();
}

namespace {

// The dispatch of a found tool; the caller settles the finish notice, then the failure record.
async::Task<DispatchOutcome> run_dispatch(std::shared_ptr<const ToolDispatcher> dispatcher,
                                          std::shared_ptr<const RuntimeTool> tool, Recorder rec,
                                          std::optional<FinishNotice>& notice, nlohmann::json input,
                                          ToolExecutionContext context) {
  using namespace dispatch_outcome;
  const std::string& tool_name = rec.tool_name;

  // The entry names the tool in messages and gives its capability keys and result-size limit.
  const ToolCatalogEntryMeta entry = co_await tool->catalog_entry();
  {
    auto record = rec.ok("tool.execute.started", nlohmann::json::object());
    co_await std::move(record);
  }

  // Pre-tool hooks may refuse the call or rewrite its input.
  if (auto hooks = matching_hooks(context, hooks::HookEvent::PreTool, tool_name); !hooks.empty()) {
    // Arguments are named before the await: g++ 12 mishandles temporaries inside a co_await operand.
    auto plan = hook_confinement_plan(context);
    auto confinement = co_await async::run_blocking(std::move(plan));
    if (!confinement)
      co_return Failed{execution_failed("pre-tool hook error: " + confinement.error().full_text())};
    std::optional<std::filesystem::path> root = primary_root(context);
    nlohmann::json hook_input = input;
    std::string hook_tool = tool_name;
    Result<hooks::HookRunOutcome> ran =
        co_await hooks::run_hook_commands(std::move(hooks), std::move(hook_tool), std::move(root),
                                          std::move(hook_input), std::move(*confinement));
    if (!ran) co_return Failed{execution_failed("pre-tool hook error: " + ran.error().full_text())};
    if (ran->deny_reason) co_return Failed{ToolError{tool_error::PermissionDenied{*ran->deny_reason}}};
    if (ran->updated_input) input = std::move(*ran->updated_input);
  }

  // The decision: handed in, else the tool's own pre-check, else the capability resolver.
  PermissionResult decision = PermissionAllow{std::nullopt, PermissionReason::capability()};
  if (context.resolved_permission) {
    decision = *context.resolved_permission;
  } else {
    nlohmann::json check_input = input;
    ToolExecutionContext check_context = context;
    PermissionCheck checked =
        co_await tool->check_permissions(std::move(check_input), std::move(check_context));
    if (checked) {
      decision = std::move(*checked);
    } else if (const auto& resolver = dispatcher->capability_resolver()) {
      decision = resolver->resolve_capabilities(entry, input, context);
    }
  }

  // The permission mode and the asynchronous-runner rule have the last word on the decision.
  decision = apply_permission_mode(std::move(decision), context.permission_mode, entry.name);
  decision = apply_async_runner_rule(std::move(decision), context.is_async, entry.name);

  // The decision's trace line.
  TLOG_INFO(kDispatcherLogTarget, "[dispatcher][permission-trace] tool='{}' is_async={} mode={} decision={}",
            entry.name, context.is_async ? "true" : "false",
            run::permission_mode_log_name(context.permission_mode), decision_trace_text(decision));

  // A denial fails the call; an ask goes back to the caller.
  if (auto* deny = std::get_if<PermissionDeny>(&decision)) {
    {
      auto record = rec.ok("permission.resolve.completed", nlohmann::json{{"resolution", "deny"}});
      co_await std::move(record);
    }
    co_return Failed{ToolError{tool_error::PermissionDenied{deny->message}}};
  }
  if (auto* ask = std::get_if<PermissionAsk>(&decision)) {
    {
      auto record = rec.ok("permission.resolve.completed", nlohmann::json{{"resolution", "ask"}});
      co_await std::move(record);
    }
    co_return AskRequired{std::move(*ask)};
  }

  // The tool checks its input.
  if (ToolValidation valid = tool->validate_input(input); !valid) co_return Failed{std::move(valid.error())};

  // The tool's context modifier (none for a concurrency-safe call).
  const bool concurrency_safe = tool->is_concurrency_safe(input);
  std::optional<ContextModifierMessage> modifier;
  if (!concurrency_safe) {
    if (auto raw = tool->context_modifier()) modifier = parse_context_modifier_message(*raw);
  }

  // From here the dispatch owes the observer its finish notice.
  if (const auto& observer = dispatcher->execution_observer()) {
    observer->tool_execution_started(ToolExecutionStarted{
        context.conversation_id, context.run_id, tool_name, context.tool_call_id, {}, {}});
    notice.emplace(
        observer,
        ToolExecutionFinished{context.conversation_id, context.run_id, context.tool_call_id, {}, {}, false});
  }

  // Run the tool.
  record_lifecycle_event(context, "tool:executing");
  ToolExecutionContext call_context = context;
  nlohmann::json call_input = input;
  ToolCallResult result = co_await tool->call(std::move(call_input), std::move(call_context));

  // A result, with the post-tool hooks' say on whether the turn goes on.
  if (result) {
    if (notice) notice->succeeded();
    ToolResult r = std::move(*result);
    record_lifecycle_event(context, "tool:completed");
    if (!concurrency_safe && r.context_modifier_message) modifier = r.context_modifier_message;
    {
      auto record = rec.ok("tool.execute.completed", nlohmann::json{{"isError", false}});
      co_await std::move(record);
    }
    Completed done;
    if (auto hooks = matching_hooks(context, hooks::HookEvent::PostTool, tool_name); !hooks.empty()) {
      auto plan = hook_confinement_plan(context);
      auto confinement = co_await async::run_blocking(std::move(plan));
      std::optional<std::filesystem::path> root = primary_root(context);
      nlohmann::json response(r.content);
      std::string hook_tool = tool_name;
      Result<hooks::HookRunOutcome> ran = fail("the hooks' write confinement could not be planned");
      if (confinement)
        ran = co_await hooks::run_hook_commands(std::move(hooks), std::move(hook_tool), std::move(root),
                                                std::move(response), std::move(*confinement));
      if (ran) {  // a failing runner changes nothing
        done.prevent_continuation = ran->prevent_continuation;
        done.stop_reason = ran->stop_reason;
      }
    }
    done.tool_result = std::move(r);
    done.lifecycle_events = lifecycle_events_snapshot(context);
    done.context_modifier_message = std::move(modifier);
    done.result_size_limit = entry.result_size_limit;
    co_return done;
  }

  // An error; an ask the tool raises itself passes the same mode and runner rules as the decision.
  ToolError error = std::move(result.error());
  if (auto* leak = std::get_if<tool_error::PermissionAskRequired>(&error)) {
    PermissionResult p = apply_permission_mode(std::move(leak->result), context.permission_mode, entry.name);
    p = apply_async_runner_rule(std::move(p), context.is_async, entry.name);
    if (auto* ask = std::get_if<PermissionAsk>(&p)) co_return AskRequired{std::move(*ask)};
    if (auto* deny = std::get_if<PermissionDeny>(&p))
      co_return Failed{ToolError{tool_error::PermissionDenied{deny->message}}};
    co_return Failed{execution_failed("tool returned AskRequired transformed into Allow unexpectedly")};
  }
  if (auto* needs = std::get_if<tool_error::UserInteractionRequired>(&error)) {
    const std::string id = needs->interaction ? needs->interaction->interaction_id : std::string();
    {
      auto record = rec.ok("interaction.required.received", nlohmann::json{{"interactionId", id}});
      co_await std::move(record);
    }
    co_return InteractionRequired{std::move(needs->interaction)};
  }
  record_lifecycle_event(context, "tool:completed");
  co_return Failed{std::move(error)};
}

}  // namespace

async::Task<DispatchOutcome> dispatch_tool_call(std::shared_ptr<const ToolDispatcher> dispatcher,
                                                std::string tool_name, nlohmann::json input,
                                                ToolExecutionContext context) {
  Recorder rec{storage::registered_data_home_dir(), context.conversation_id, context.run_id,
               context.tool_call_id, tool_name};
  // Nothing of this call runs while a background shell of a laxer mode still does in its conversation, or
  // in another one on a folder this call's commands write.
  std::vector<std::filesystem::path> reach;
  if (context.capability_context &&
      shell::other_background_shells_laxer_than(context.conversation_id, context.permission_mode)) {
    // Canonicalising the folders reads the disk.
    auto folders = [capability = context.capability_context] { return builtin::command_write_reach(*capability); };
    auto found = co_await async::run_blocking(std::move(folders));
    // Folders that cannot be worked out meet every task's.
    reach = found ? std::move(*found) : std::vector<std::filesystem::path>{std::filesystem::path("/")};
  }
  (void)shell::end_background_shells_laxer_than(context.conversation_id, context.permission_mode, reach);

  // An unknown tool fails the call.
  std::shared_ptr<const RuntimeTool> tool = dispatcher ? dispatcher->find_tool(tool_name) : nullptr;
  if (!tool) {
    // An MCP server's tool is gone while its server is down or being started again: the model is told so
    // in the user's language, so it can try again rather than give the tool up.
    ToolError error = execution_failed(tool_name.starts_with("mcp__")
                                           ? "MCP 工具 " + tool_name +
                                                 " 当前不可用：它的服务器未连接或正在重新连接，请稍后再试"
                                           : "unknown tool: " + tool_name);
    {
      auto record = rec.failed(error);
      co_await std::move(record);
    }
    co_return dispatch_outcome::Failed{std::move(error)};
  }

  // Lives in this frame, so dropping the dispatch still delivers the notice.
  std::optional<FinishNotice> notice;
  DispatchOutcome outcome =
      co_await run_dispatch(dispatcher, std::move(tool), rec, notice, std::move(input), std::move(context));

  // The notice first, then the failure record.
  if (notice) notice->deliver();
  if (const auto* failed = std::get_if<dispatch_outcome::Failed>(&outcome)) {
    auto record = rec.failed(failed->error);
    co_await std::move(record);
  }
  co_return outcome;
}

}  // namespace tarvo::runtime::tools
