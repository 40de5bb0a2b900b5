#include "runtime/query_engine/query_engine.h"

#include <chrono>

#include <fmt/format.h>

#include "common/json.h"
#include "common/uuid.h"
#include "logging.h"
#include "platform/known_folders.h"

namespace tarvo::runtime {

namespace {

constexpr const char* kLogTarget = "app_lib::runtime::query_engine";

std::string_view mode_name(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Default:
      return "Default";
    case PermissionMode::Plan:
      return "Plan";
    case PermissionMode::DontAsk:
      return "DontAsk";
    case PermissionMode::AcceptEdits:
      return "AcceptEdits";
    case PermissionMode::FullAccess:
      return "FullAccess";
  }
  return "Default";
}

// Component-by-component form: "a//b/" and "a/b" are the same folder.
std::filesystem::path comparable(const std::filesystem::path& p) {
  auto normal = p.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

std::string new_message_id() { return "tool-" + new_uuid_v4_text(); }

}  // namespace

TurnPermissionContext build_turn_permission_ctx(const QueryEngine& engine,
                                                const AgentRunContext& run_context) {
  TurnPermissionContext ctx;
  if (engine.permission_store) {
    auto snapshot = engine.permission_store->snapshot_path_permissions();
    ctx.additional_working_directories = std::move(snapshot.additional_working_directories);
    ctx.path_allow_rules = std::move(snapshot.path_allow_rules);
  } else if (engine.fixed_permission_context) {
    ctx = *engine.fixed_permission_context;
  }

  const std::filesystem::path profile = platform::user_profile_dir();
  if (!profile.empty()) {
    const auto wanted = comparable(profile);
    bool listed = false;
    for (const auto& folder : ctx.user_home_folders) listed = listed || comparable(folder) == wanted;
    if (!listed) ctx.user_home_folders.push_back(profile);
  }

  if (engine.authorized_workspace)
    ctx.primary_root = std::filesystem::path(*engine.authorized_workspace);
  else if (engine.default_folder)
    ctx.primary_root = std::filesystem::path(*engine.default_folder);

  if (engine.run_local_grants) {
    std::lock_guard lock(engine.run_local_grants->mutex);
    for (const auto& [path, grant] : engine.run_local_grants->grants)
      ctx.additional_working_directories.emplace(path, grant);  // an existing key keeps its entry
  }
  if (engine.deny_scopes) {
    std::lock_guard lock(engine.deny_scopes->mutex);
    auto it = engine.deny_scopes->scopes.find(run_context.run_id);
    if (it != engine.deny_scopes->scopes.end())
      ctx.path_deny_rules.insert(ctx.path_deny_rules.end(), it->second.begin(), it->second.end());
  }
  ctx.mode = run_context.mode;

  if (log::level_enabled(log::Level::info)) {
    std::vector<std::string> dirs;
    for (const auto& [path, grant] : ctx.additional_working_directories) dirs.push_back(json_quote(path));
    const std::string root =
        ctx.primary_root ? "Some(" + json_quote(ctx.primary_root->string()) + ")" : "None";
    TLOG_INFO(kLogTarget,
              "[build_turn_permission_ctx] mode={} primary_root={} additional_working_dirs=[{}] "
              "allow_rules_count={} "
              "deny_rules_count={}",
              mode_name(ctx.mode), root, fmt::join(dirs, ", "), ctx.path_allow_rules.size(),
              ctx.path_deny_rules.size());
  }
  return ctx;
}

async::Task<Result<ToolCallOutcome>> execute_tool_call(std::shared_ptr<QueryEngine> engine,
                                                       AgentRunContext run_context, RuntimeToolCall call) {
  if (!engine->dispatcher) co_return fail(kNoDispatcherText);
  std::shared_ptr<ToolDispatcher> dispatcher = engine->dispatcher;

  std::vector<std::string> capability_keys;
  if (auto tool = dispatcher->find_tool(call.name)) {
    tools::ToolCatalogEntryMeta entry = co_await tool->catalog_entry();
    capability_keys = std::move(entry.capabilities);
  }

  ToolExecutionContext context;
  context.conversation_id = run_context.conversation_id;
  context.run_id = run_context.run_id;
  context.cancel =
      child_cancellation_handle(run_context.cancel ? run_context.cancel : new_cancellation_handle());
  context.permissions = build_turn_permission_ctx(*engine, run_context);
  context.mode = run_context.mode;
  context.progress = std::make_shared<BusBackedToolProgressSink>(run_context.conversation_id,
                                                                 run_context.run_id, engine->bus);
  if (engine->team_registry) {
    context.team_registry = engine->team_registry;
    std::string conversation_id = run_context.conversation_id;
    context.active_team_name =
        co_await get_active_team_name(engine->team_registry, std::move(conversation_id));
  }
  context.registries = engine->registries;

  // Envelopes are named before they are awaited: g++ 12 destroys temporaries of a co_await operand twice.
  RuntimeEventEnvelope executing = build_runtime_event_envelope(
      run_context.conversation_id, run_context.run_id, event::ToolExecuting{call.id, call.name, call.input});
  Status announced = co_await emit_runtime_event(engine->bus, std::move(executing));
  if (!announced) co_return fail(announced.error());

  const std::string message_id = new_message_id();
  const auto start = std::chrono::steady_clock::now();
  RuntimeToolCall dispatched = call;
  ToolDispatchAnswer answer = co_await dispatcher->dispatch(std::move(context), std::move(dispatched));
  const auto duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());

  auto complete = [&](ToolResult result, bool is_error) -> async::Task<Result<ToolCallOutcome>> {
    RuntimeEventEnvelope completed = build_runtime_event_envelope(
        run_context.conversation_id, run_context.run_id,
        event::ToolCompleted{duration_ms, call.id, call.name, result.content, message_id, is_error});
    Status st = co_await emit_runtime_event(engine->bus, std::move(completed));
    if (!st) co_return fail(st.error());
    co_return ToolCallOutcome{outcome::Completed{call.id, call.name, std::move(result), message_id}};
  };

  if (auto* result = std::get_if<ToolResult>(&answer)) {
    co_return co_await complete(std::move(*result), false);
  }
  if (auto* error = std::get_if<ToolError>(&answer)) {
    if (auto* denied = std::get_if<tool_error::PermissionDenied>(error)) {
      std::lock_guard lock(engine->denials->mutex);
      engine->denials->denials.push_back(PermissionDenial{call.name, call.id, denied->message});
    }
    std::string content;
    if (auto* invalid = std::get_if<tool_error::InputValidation>(error))
      content = "InputValidationError for tool '" + call.name + "': " + invalid->message;
    else
      content = fmt_tool_error(*error);
    ToolResult failed{std::move(content), true, kDefaultResultSizeLimit};
    co_return co_await complete(std::move(failed), true);
  }
  if (auto* ask = std::get_if<dispatch::Ask>(&answer)) {
    TLOG_WARN(kLogTarget,
              "run_tool_call_with_bus: tool '{}' returned Ask — surfacing as AskRequired outcome for pending "
              "permission "
              "routing. Decision: {}",
              call.name, ask->decision);
    co_return ToolCallOutcome{outcome::AskRequired{call.id, call.name, call.input, std::move(ask->decision),
                                                   std::move(capability_keys)}};
  }
  auto& interaction = std::get<dispatch::InteractionNeeded>(answer);
  co_return ToolCallOutcome{
      outcome::InteractionRequired{call.id, call.name, call.input, std::move(interaction.payload)}};
}

async::Task<ToolCallOutcome> execute_round_tool_call(std::shared_ptr<QueryEngine> engine,
                                                     RuntimeToolCall call) {
  const CancellationHandle& run_handle = engine->run_context.cancel;
  const CancellationHandle parent = run_handle ? run_handle : new_cancellation_handle();
  std::optional<bool> shielded;
  if (engine->dispatcher) shielded = engine->dispatcher->query_tool_cancel_flag(call.name);
  CancellationHandle handle = engine->dispatcher && shielded == false
                                  ? child_cancellation_handle(parent)
                                  : shielded_child_cancellation_handle(parent);
  AgentRunContext context = with_cancel_token(engine->run_context, std::move(handle));
  RuntimeToolCall copy = call;
  Result<ToolCallOutcome> result = co_await execute_tool_call(engine, std::move(context), std::move(copy));
  if (result) co_return std::move(*result);
  co_return ToolCallOutcome{outcome::Completed{
      call.id, call.name, ToolResult{"Error: " + result.error().message(), true, kDefaultResultSizeLimit},
      new_message_id()}};
}

}  // namespace tarvo::runtime
