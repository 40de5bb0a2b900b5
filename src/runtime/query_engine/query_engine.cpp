/*
 * Runs one tool call for a query engine, from context to outcome. execute_round_tool_call picks a
 * cancellation handle and hands over to execute_tool_call, which builds the tool context with its
 * folder permissions, announces the call on the event bus, dispatches it and sorts the answer.
 * Finished and failed tools both end as completed outcomes with a closing event, while requests
 * for permission or interaction go back to the caller without one. Run-local grants, deny scopes
 * and denials are shared through the engine and are used here under their own mutexes.
 */
#include "runtime/query_engine/query_engine.h"

#include <chrono>

#include <fmt/format.h>

#include "common/async/task.h"
#include "common/json.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "platform/known_folders.h"
#include "runtime/query_engine/tool_progress_sink.h"

namespace tarvo::runtime::query_engine {

namespace {

constexpr const char* kLogTarget = "app_lib::runtime::query_engine";

// Component-by-component form: "a//b/" and "a/b" are the same folder.
std::filesystem::path comparable(const std::filesystem::path& p) {
  auto normal = p.lexically_normal();
  // lexically_normal keeps a trailing slash, so a/b/ has no file name and its parent is a/b; a
  // bare root has no relative path and stays whole. The disk is not read, so links are not
  // followed.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

std::string new_message_id() { return "tool-" + new_uuid_v4_text(); }

}  // namespace

tools::CapabilityContext build_capability_context(const QueryEngine& engine,
                                                  const agent::AgentRunContext& run_context) {
  tools::CapabilityContext ctx;
  // The override is not weighed in here but passed on beside the primary root, whereas
  // build_turn_permission_ctx puts it first for the workspace root.
  if (engine.authorized_workspace)
    ctx.primary_root = std::filesystem::path(*engine.authorized_workspace);
  else if (engine.default_folder)
    ctx.primary_root = std::filesystem::path(*engine.default_folder);
  ctx.override_root = engine.override_root;
  ctx.path_permissions = build_turn_permission_ctx(engine, run_context);
  return ctx;
}

tools::PathPermissionContext build_turn_permission_ctx(const QueryEngine& engine,
                                                const agent::AgentRunContext& run_context) {
  tools::PathPermissionContext ctx;
  auto add_dir = [&](const std::filesystem::path& dir, bool persistent) {
    // The first entry for a folder wins: one listed as persistent stays so when a run-local grant
    // names it again.
    for (const auto& listed : ctx.additional_dirs)
      if (comparable(listed.path) == comparable(dir)) return;
    ctx.additional_dirs.push_back(tools::PathRoot{dir, persistent});
  };
  if (engine.permission_store) {
    auto snapshot = engine.permission_store->snapshot_path_permissions();
    ctx.allow_rules = std::move(snapshot.grants);
    for (const auto& dir : snapshot.working_dirs) add_dir(dir.path, dir.persistent);
  } else if (engine.fixed_permission_context) {
    // Replaces the whole context, so it has to come before the parts added below.
    ctx = *engine.fixed_permission_context;
  }

  const std::filesystem::path profile = platform::user_profile_dir();
  if (!profile.empty()) {
    const auto wanted = comparable(profile);
    bool listed = false;
    // A fixed context may already list the profile folder, so it is added only when no equal root
    // is there.
    for (const auto& root : ctx.read_roots) listed = listed || comparable(root.path) == wanted;
    if (!listed) ctx.read_roots.push_back(tools::PathRoot{profile, false});
  }

  // When none of the three is set, a workspace root from the fixed context stays.
  if (engine.override_root)
    ctx.workspace_root = tools::PathRoot{*engine.override_root, false};
  else if (engine.authorized_workspace)
    ctx.workspace_root = tools::PathRoot{std::filesystem::path(*engine.authorized_workspace), false};
  else if (engine.default_folder)
    ctx.workspace_root = tools::PathRoot{std::filesystem::path(*engine.default_folder), false};

  if (engine.run_local_grants) {
    std::lock_guard lock(engine.run_local_grants->mutex);
    for (const auto& dir : engine.run_local_grants->dirs) add_dir(dir, false);
  }
  if (engine.deny_scopes) {
    std::lock_guard lock(engine.deny_scopes->mutex);
    // Deny rules are looked up by run id, so those of other runs do not apply; they are added
    // after the ones already in the context.
    auto it = engine.deny_scopes->scopes.find(run_context.run_id);
    if (it != engine.deny_scopes->scopes.end())
      ctx.deny_rules.insert(ctx.deny_rules.end(), it->second.begin(), it->second.end());
  }
  // The run's mode overrides the one in a fixed context.
  ctx.mode = run_context.mode;

  if (logging::level_enabled(logging::Level::debug)) {
    std::vector<std::string> dirs;
    for (const auto& dir : ctx.additional_dirs) dirs.push_back(json_quote(dir.path.string()));
    const std::string root =
        ctx.workspace_root ? "Some(" + json_quote(ctx.workspace_root->path.string()) + ")" : "None";
    TLOG_DEBUG(kLogTarget,
               "[build_turn_permission_ctx] mode={} primary_root={} additional_working_dirs=[{}] "
               "allow_rules_count={} deny_rules_count={}",
               run::permission_mode_log_name(ctx.mode), root, fmt::join(dirs, ", "), ctx.allow_rules.size(),
               ctx.deny_rules.size());
  }
  return ctx;
}

async::Task<Result<ToolCallOutcome>> execute_tool_call(
    std::shared_ptr<QueryEngine> engine, agent::AgentRunContext run_context, tools::RuntimeToolCall call,
    std::optional<tools::PermissionResult> resolved_permission, std::optional<nlohmann::json> interaction_answer) {
  // A tool that fails still gives an outcome; an error Result means that there is no dispatcher or
  // that an event could not be sent.
  if (!engine->dispatcher) co_return fail(kNoDispatcherText);
  std::shared_ptr<const tools::ToolDispatcher> dispatcher = engine->dispatcher;

  // The capability keys are kept for a parked request.
  std::vector<std::string> capability_keys;
  std::optional<tools::ToolCatalogEntryMeta> entry =
      co_await tools::tool_catalog_entry(dispatcher, call.name);
  if (entry) capability_keys = std::move(entry->capabilities);

  // The base context supplies the fields that are not set below; the per-call ones are written
  // over a copy of it.
  tools::ToolExecutionContext context = engine->base_context ? *engine->base_context : tools::ToolExecutionContext{};
  context.resolved_permission = std::move(resolved_permission);
  context.conversation_id = run_context.conversation_id;
  context.run_id = run_context.run_id;
  context.tool_call_id = call.id;
  context.current_tool_call_request = call;
  context.interaction_answer = std::move(interaction_answer);
  // The tool gets a child of the run's handle, or of a fresh one when the run has none, so there
  // is a parent either way.
  context.cancellation =
      cancellation::child_cancellation_handle(run_context.cancel ? run_context.cancel : cancellation::new_cancellation_handle());
  context.capability_context =
      std::make_shared<const tools::CapabilityContext>(build_capability_context(*engine, run_context));
  context.permission_store = engine->permission_store;
  context.hook_config = engine->hook_config;
  context.is_async = engine->is_async;
  context.permission_mode = run_context.mode;
  context.progress = std::make_shared<BusBackedToolProgressSink>(run_context.conversation_id,
                                                                 run_context.run_id, engine->bus);
  if (engine->team_registry) {
    context.team_registry = engine->team_registry;
    std::string conversation_id = run_context.conversation_id;
    context.active_team_name =
        co_await agent::get_active_team_name(engine->team_registry, std::move(conversation_id));
  }
  context.registries = engine->registries;

  // Envelopes are named before they are awaited: g++ 12 destroys temporaries of a co_await operand twice.
  events::RuntimeEventEnvelope executing = events::build_runtime_event_envelope(
      run_context.conversation_id, run_context.run_id, events::event::ToolExecuting{call.id, call.name, call.input});
  // Sent before the dispatch; if this fails, the tool is not run.
  Status announced = co_await events::emit_runtime_event(engine->bus, std::move(executing));
  if (!announced) co_return fail(announced.error());

  // Made once, so the closing event and the outcome carry the same id.
  const std::string message_id = new_message_id();
  const auto start = std::chrono::steady_clock::now();
  // These are copies, because call is needed again for the event and the outcome after the
  // dispatch has taken them.
  std::string name = call.name;
  nlohmann::json input = call.input;
  tools::DispatchOutcome answer =
      co_await tools::dispatch_tool_call(dispatcher, std::move(name), std::move(input), std::move(context));
  const auto duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());

  // Sends the closing event, then passes the outcome on. If the event fails, its error takes the
  // place of the outcome, though the tool has run. The lambda refers to locals of the outer
  // coroutine, so it must be awaited before that one returns.
  auto complete = [&](outcome::Completed done) -> async::Task<Result<ToolCallOutcome>> {
    events::RuntimeEventEnvelope completed = events::build_runtime_event_envelope(
        run_context.conversation_id, run_context.run_id,
        events::event::ToolCompleted{duration_ms, call.id, call.name, done.result.content, message_id,
                             done.result.is_error});
    Status st = co_await events::emit_runtime_event(engine->bus, std::move(completed));
    if (!st) co_return fail(st.error());
    co_return ToolCallOutcome{std::move(done)};
  };

  if (auto* finished = std::get_if<tools::dispatch_outcome::Completed>(&answer)) {
    outcome::Completed done{call.id,
                            call.name,
                            std::move(finished->tool_result),
                            message_id,
                            finished->result_size_limit,
                            std::move(finished->context_modifier_message),
                            std::move(finished->stop_reason),
                            finished->prevent_continuation};
    co_return co_await complete(std::move(done));
  }
  if (auto* failed = std::get_if<tools::dispatch_outcome::Failed>(&answer)) {
    const tools::ToolError& error = failed->error;
    if (auto* denied = std::get_if<tools::tool_error::PermissionDenied>(&error)) {
      // The lock ends with this block, before the coroutine can suspend in complete. The denial is
      // an extra record: the call still completes with an error result.
      std::lock_guard lock(engine->denials->mutex);
      engine->denials->denials.push_back(PermissionDenial{call.name, call.id, denied->message});
    }
    std::string content;
    if (auto* invalid = std::get_if<tools::tool_error::InputValidation>(&error))
      content = "InputValidationError for tool '" + call.name + "': " + invalid->message;
    else
      content = tools::tool_error_text(error);
    tools::ToolResult result;
    result.tool_name = call.name;
    result.content = std::move(content);
    result.is_error = true;
    outcome::Completed done{
        call.id,      call.name, std::move(result), message_id, tools::kDefaultResultSizeLimit, std::nullopt,
        std::nullopt, false};
    co_return co_await complete(std::move(done));
  }
  if (auto* ask = std::get_if<tools::dispatch_outcome::AskRequired>(&answer)) {
    TLOG_WARN(kLogTarget,
              "run_tool_call_with_bus: tool '{}' returned Ask — surfacing as AskRequired outcome for pending "
              "permission routing. Decision: {}",
              call.name, tools::permission_result_debug(ask->ask));
    // There is no closing event, as the call has not finished. The capability keys go along, and a
    // later call can bring the decision in resolved_permission.
    co_return ToolCallOutcome{outcome::AskRequired{call.id, call.name, call.input, std::move(ask->ask),
                                                   std::move(capability_keys)}};
  }
  // Taken as the last alternative; std::get throws if the variant holds another, so a new one
  // needs its own branch above.
  auto& interaction = std::get<tools::dispatch_outcome::InteractionRequired>(answer);
  co_return ToolCallOutcome{
      outcome::InteractionRequired{call.id, call.name, call.input, std::move(interaction.interaction)}};
}

cancellation::CancellationHandle round_call_handle(const QueryEngine& engine, const std::string& tool_name) {
  const cancellation::CancellationHandle& run_handle = engine.run_context.cancel;
  const cancellation::CancellationHandle parent = run_handle ? run_handle : cancellation::new_cancellation_handle();
  std::optional<bool> shielded;
  if (engine.dispatcher) shielded = engine.dispatcher->query_tool_cancel_flag(tool_name);
  // Only an explicit false gives a plain child. An unset flag, as with no dispatcher, gets the
  // shielded handle, which is why the flag is compared with false and not negated.
  return engine.dispatcher && shielded == false ? cancellation::child_cancellation_handle(parent)
                                                : cancellation::shielded_child_cancellation_handle(parent);
}

async::Task<ToolCallOutcome> execute_round_tool_call(std::shared_ptr<QueryEngine> engine,
                                                     tools::RuntimeToolCall call) {
  agent::AgentRunContext context = agent::with_cancel_token(engine->run_context, round_call_handle(*engine, call.name));
  tools::RuntimeToolCall copy = call;
  Result<ToolCallOutcome> result = co_await execute_tool_call(engine, std::move(context), std::move(copy));
  if (result) co_return std::move(*result);
  // The error becomes a tool result with is_error set, so the round has an outcome for this call
  // too. Without a dispatcher, for example, the content is kNoDispatcherText after the Error
  // prefix.
  tools::ToolResult failed;
  failed.tool_name = call.name;
  failed.content = "Error: " + result.error().message();
  failed.is_error = true;
  co_return ToolCallOutcome{outcome::Completed{call.id, call.name, std::move(failed), new_message_id(),
                                               tools::kDefaultResultSizeLimit, std::nullopt, std::nullopt,
                                               false}};
}

}  // namespace tarvo::runtime::query_engine
