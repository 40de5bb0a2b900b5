/*
 * Carries one chat request from its RunStarted event to a final Status. run_chat_request derives
 * the run's cancellation handle, has query_engine_for_session work out the workspace, context and
 * active team, builds the engine and driver from these, then hands over to the turn runner, the
 * chat host or host_less_turn. State kept across turns sits in SessionRuntime: the handle and
 * base-context maps are reached under their own mutexes, and the working-directory set is shared
 * by pointer. The team must be settled before the engine is built, because the engine takes a copy
 * of the finished context.
 */
#include "runtime/session/run_chat_request.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/json_record.h"
#include "logging/logging.h"
#include "platform/known_folders.h"
#include "runtime/tools/file_state_cache.h"
#include "storage/file_store/conversation_records.h"

namespace tarvo::runtime::session {

namespace {

constexpr const char* kLogTarget = "app_lib::runtime::session::run_chat_request";

// The session's handle, replaced when missing or cancelled, and a child of it for this run.
cancellation::CancellationHandle run_handle(SessionRuntime& runtime, const std::string& conversation_id) {
  // Covers the look-up, the replacement and the making of the child, since `session` is a
  // reference into the shared map. Two runs starting together therefore agree on one session
  // handle.
  std::lock_guard lock(runtime.session_handles_mutex);
  cancellation::CancellationHandle& session = runtime.session_handles[conversation_id];
  // operator[] has just inserted an empty handle for an unknown session, so the null test must
  // come before cancellation_reason reads it. A handle that already carries a reason is replaced
  // in the map, so the next run is not made a child of a cancelled one.
  if (!session || cancellation::cancellation_reason(session)) session = cancellation::new_cancellation_handle();
  return cancellation::child_cancellation_handle(session);
}

std::filesystem::path fallback_default_folder() {
  return platform::user_profile_dir() / ".vostrand" / "defaultFolder";
}

// Gives none only when the default folder cannot be created; the turn then goes on without a
// workspace.
async::Task<std::optional<AuthorizedWorkspace>> resolve_workspace(std::shared_ptr<SessionRuntime> runtime,
                                                                  std::string conversation_id) {
  if (runtime->workspace_resolver) {
    tools::ToolExecutionContext probe;
    probe.conversation_id = conversation_id;
    auto resolved = co_await runtime->workspace_resolver->resolve(conversation_id, std::move(probe));
    // A resolver error and an answer of no workspace are treated alike: both fall through to the
    // default folder. The two stars unwrap the Result first and the optional inside it second.
    if (resolved && *resolved) co_return std::move(**resolved);
  }
  std::filesystem::path folder;
  if (runtime->default_folder) {
    folder = *runtime->default_folder;
  } else {
    TLOG_WARN(kLogTarget, "[session_runtime] default_folder not injected, using hardcoded fallback");
    folder = fallback_default_folder();
  }
  std::error_code ec;
  // The error_code overload keeps a failed check from throwing, and the answer only feeds the log
  // line. create_directories sets ec anew, so a failure here does not carry over.
  const bool exists = std::filesystem::exists(folder, ec);
  TLOG_INFO(kLogTarget, "[session_runtime] query_engine_for_session defaultFolder path={} exists={}",
            folder.string(), exists);
  std::filesystem::create_directories(folder, ec);
  // Tests ec and not the return value, since create_directories returns false without an error
  // when the folder already exists.
  if (ec) {
    TLOG_WARN(kLogTarget, "[session_runtime] failed to create defaultFolder for session {}: {}",
              conversation_id, ec.message());
    co_return std::nullopt;
  }
  co_return AuthorizedWorkspace{kDefaultWorkspaceId, folder, kDefaultWorkspaceName};
}

// The session's base context, made on its first turn, cloned and set up for this turn.
SessionTurnContext clone_base_context(SessionRuntime& runtime, const std::string& conversation_id,
                                      std::optional<AuthorizedWorkspace> workspace) {
  SessionTurnContext turn;
  {
    // Held from the look-up to the copy, so two first turns of one session cannot each make a
    // base.
    std::lock_guard lock(runtime.base_contexts_mutex);
    auto it = runtime.base_contexts.find(conversation_id);
    if (it == runtime.base_contexts.end()) {
      SessionBaseContext base;
      base.context.conversation_id = conversation_id;
      base.context.file_state_cache =
          std::make_shared<tools::FileStateCache>(tools::FileStateCache::kCapacity);
      it = runtime.base_contexts.emplace(conversation_id, std::move(base)).first;
    }
    turn.context = it->second.context;
    // Copies the pointer, not the set: directories added through one turn's working_dirs are seen
    // by the session's other turns. The set has its own mutex for that; base_contexts_mutex guards
    // only the map.
    turn.working_dirs = it->second.working_dirs;
  }
  turn.workspace = std::move(workspace);
  tools::CapabilityContext capability;
  if (turn.workspace) capability.primary_root = turn.workspace->path;
  // With a store the engine merges its grants for every call; without one the fixed context stands.
  if (!runtime.permission_store && runtime.fixed_permission_context)
    capability.path_permissions = *runtime.fixed_permission_context;
  // Filled in completely before it is shared, as the context holds it as const. It is set on the
  // clone, so the session's base keeps no turn's root or permissions.
  turn.context.capability_context = std::make_shared<const tools::CapabilityContext>(std::move(capability));
  turn.context.permission_store = runtime.permission_store;
  const SessionTeamRegistries& teams = runtime.team_registries;
  if (teams.teams && teams.agent_names && teams.inboxes)
    turn.context =
        tools::with_ltr_registries(std::move(turn.context), teams.teams, teams.agent_names, teams.inboxes);
  if (teams.lead_idle) turn.context = tools::with_lead_idle(std::move(turn.context), teams.lead_idle);
  if (teams.cancellations)
    turn.context = tools::with_cancellation_registry(std::move(turn.context), teams.cancellations);
  if (runtime.conversation_folders) {
    // A conversation the service does not know gets no conversation_dir here, and
    // query_engine_for_session then skips conv.json, the storage root and the team paths. The
    // writer mutex is set either way.
    if (auto dir = runtime.conversation_folders->conversation_dir(conversation_id))
      turn.context.conversation_dir = *dir;
    turn.context.conversation_writer_mutex = runtime.conversation_folders->conversation_writer_mutex();
  }
  return turn;
}

// Emits TextDelta, MessagePersisted and StreamDone in that order; the first failed emit ends the
// turn with its Status. For message "hi" and run "r1" the text is "runtime:hi" and the message id
// "msg-r1".
async::Task<Status> host_less_turn(events::EventBus bus, SessionRunContext run) {
  // Checked once, before any output: a handle cancelled by now yields RunCancelled and a failed
  // Status, and none of the three events below. If that emit itself fails, its error is returned
  // instead of the already-cancelled text.
  if (cancellation::cancellation_reason(run.cancel)) {
    events::RuntimeEventEnvelope cancelled =
        events::build_runtime_event_envelope(run.conversation_id, run.run_id, events::event::RunCancelled{});
    Status emitted = co_await events::emit_runtime_event(bus, std::move(cancelled));
    if (!emitted) co_return emitted;
    co_return fail(kTurnAlreadyCancelledText);
  }
  // `run` is this coroutine's own copy, so the output gathered here does not show in the caller's
  // SessionRunContext.
  run.output += "runtime:" + run.message;
  events::RuntimeEventEnvelope delta =
      events::build_runtime_event_envelope(run.conversation_id, run.run_id, events::event::TextDelta{run.output});
  if (Status s = co_await events::emit_runtime_event(bus, std::move(delta)); !s) co_return s;
  nlohmann::json content = {{"text", run.output}};
  events::RuntimeEventEnvelope persisted =
      build_message_persisted_event(run.conversation_id, run.run_id, "msg-" + run.run_id, std::move(content));
  if (Status s = co_await events::emit_runtime_event(bus, std::move(persisted)); !s) co_return s;
  events::RuntimeEventEnvelope done =
      events::build_runtime_event_envelope(run.conversation_id, run.run_id, events::event::StreamDone{});
  co_return co_await events::emit_runtime_event(bus, std::move(done));
}

// The turn's own tool set over the runtime's registry and services; the fixed one without a registry.
async::Task<std::shared_ptr<const tools::ToolDispatcher>> turn_dispatcher(
    std::shared_ptr<SessionRuntime> runtime, std::optional<std::filesystem::path> workspace,
    std::string conversation_id, std::string run_id, std::optional<std::string> employee_id) {
  if (!runtime->tool_registry) co_return runtime->dispatcher;
  // A turn run as a digital employee gets the agenda tools bound to that employee (its workers too, when
  // the session can build their services for it).
  runtime::tools::ToolBuildContext build = employee_id && runtime->employee_tool_build
                                               ? runtime->employee_tool_build(*employee_id)
                                               : runtime->tool_build;
  // Set after the build context is chosen, so the turn's employee replaces the agenda_text it came
  // with; without an employee that value stands. The id can be moved now, its last read being the
  // call above.
  if (employee_id) build.agenda_text = std::move(employee_id);
  // A missing workspace leaves workspace_root as the build context had it, while the conversation
  // and run ids are overwritten on every turn. `build` is a copy, so the runtime's tool_build is
  // unchanged.
  if (workspace) build.workspace_root = std::move(*workspace);
  build.image_text = std::move(conversation_id);
  build.optional_image_text = std::move(run_id);
  build.tool_registry = runtime->tool_registry;
  if (runtime->permission_store) build.permission_store = runtime->permission_store;
  registry::SharedToolRegistry tools = runtime->tool_registry;
  co_return co_await runtime::worker::build_runtime_tools(std::move(build), std::move(tools));
}

}  // namespace

async::Task<std::optional<std::string>> query_engine_active_team_name(std::shared_ptr<query_engine::QueryEngine> engine) {
  if (!engine->team_registry) co_return std::nullopt;
  co_return co_await agent::get_active_team_name(engine->team_registry, engine->run_context.conversation_id);
}

SessionStopCounts cancel_pending_requests_on_stop(std::shared_ptr<SessionRuntime> runtime,
                                                  const std::string& conversation_id) {
  SessionStopCounts counts;
  counts.permissions = runtime->pending_permissions->remove_pending_permission_requests(
      conversation_id, permissions::kSessionStoppedPermissionMessage);
  counts.interactions = runtime->interactions->cancel_conversation_interactions(
      conversation_id, run::kSessionStoppedInteractionMessage);
  // This function is no coroutine, so the clean-up is spawned and may still be running when the
  // counts are returned. release_session_registries takes its arguments by value and so does not
  // depend on the caller's conversation_id reference. A lone lead_idle does not trigger it, as
  // any() leaves it out.
  if (runtime->team_registries.any())
    async::spawn(async::Runtime::current().executor(),
                 release_session_registries(runtime->team_registries, conversation_id));
  return counts;
}

// A record without an active team also gives none, so callers cannot tell that case from a missing
// or unparsable file.
std::optional<std::string> read_conversation_team_name(const std::filesystem::path& conversation_dir) {
  std::ifstream in(conversation_dir / "conv.json", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto meta = from_json_text<storage::file_store::ConversationMeta>(text);
  if (!meta) return std::nullopt;
  return meta->active_team_name;
}

events::RuntimeEventEnvelope build_message_persisted_event(std::string conversation_id, std::string run_id,
                                                   std::string message_id, nlohmann::json content) {
  events::event::MessagePersisted message;
  message.message_id = std::move(message_id);
  message.role = "assistant";
  message.content = std::move(content);
  return events::build_runtime_event_envelope(std::move(conversation_id), std::move(run_id), std::move(message));
}

async::Task<SessionTurnContext> query_engine_for_session(std::shared_ptr<SessionRuntime> runtime,
                                                         SessionRunContext run,
                                                         std::optional<std::string> team_name) {
  TLOG_INFO(kLogTarget, "[session_runtime] query_engine_for_session enter session={}", run.conversation_id);
  std::optional<AuthorizedWorkspace> workspace = co_await resolve_workspace(runtime, run.conversation_id);
  TLOG_INFO(kLogTarget, "[session_runtime] query_engine_for_session authorized_workspace={}",
            workspace ? workspace->path.string() : std::string("(none)"));
  SessionTurnContext turn = clone_base_context(*runtime, run.conversation_id, std::move(workspace));

  if (std::shared_ptr<agent::TeamRegistry> teams = runtime->team_registries.teams) {
    // Precedence is the request's team name, then the name the registry already holds, then the
    // one in conv.json. The file is read only when the first two are missing, and its name is put
    // into the registry so that the look-up further down finds it.
    if (team_name) {
      co_await teams->set_active_team_name(run.conversation_id, *team_name);
    } else {
      std::optional<std::string> active = co_await teams->get_active_team_name(run.conversation_id);
      if (!active && turn.context.conversation_dir) {
        if (auto stored = read_conversation_team_name(*turn.context.conversation_dir))
          co_await teams->set_active_team_name(run.conversation_id, *stored);
      }
    }
  }
  // Where the task tools keep the lead's lists: the active team's folder, else the store's.
  if (turn.context.conversation_dir) {
    const std::filesystem::path& dir = *turn.context.conversation_dir;
    // Only a folder directly under one named "conversations" gives a storage root:
    // /data/conversations/c1 yields /data. Another layout leaves storage_root untouched.
    if (dir.parent_path().filename() == "conversations")
      turn.context.storage_root = dir.parent_path().parent_path().string();
    std::optional<std::string> active =
        co_await agent::get_active_team_name(runtime->team_registries.teams, run.conversation_id);
    if (active) turn.context.team_paths = agent::TeamPaths{dir, *active};
  }
  co_return turn;
}

async::Task<Status> run_chat_request(std::shared_ptr<SessionRuntime> runtime, SessionChatRequest request,
                                     std::string conversation_id, std::optional<std::string> agent_id,
                                     std::string run_id) {
  TLOG_INFO(kLogTarget, "[session_runtime] run_chat_request enter conv={} run={}", conversation_id, run_id);
  events::RuntimeEventEnvelope started = events::build_runtime_event_envelope(conversation_id, run_id, events::event::RunStarted{});
  (void)co_await events::emit_runtime_event(runtime->bus, std::move(started));  // an announcement, not a step

  // Positional initialisation, so the order must match the fields of SessionRunContext; output
  // starts empty and cancel is filled on the next line. The message is copied because request.turn
  // is still needed and is moved from later.
  SessionRunContext run{conversation_id, agent_id, run_id, request.turn.message, {}, nullptr};
  run.cancel = run_handle(*runtime, conversation_id);

  TLOG_INFO(kLogTarget, "[session_runtime] build_driver_for_turn conv={}", conversation_id);
  SessionTurnContext turn = co_await query_engine_for_session(runtime, run, request.turn.team_name);
  // A runtime made for one employee runs every turn as that employee: its tool set and its model's list.
  if (!request.turn.employee_id) request.turn.employee_id = runtime->tool_build.agenda_text;
  auto engine = std::make_shared<query_engine::QueryEngine>();
  std::optional<std::filesystem::path> workspace_path;
  if (turn.workspace) workspace_path = turn.workspace->path;
  engine->dispatcher = co_await turn_dispatcher(runtime, std::move(workspace_path), conversation_id, run_id,
                                                request.turn.employee_id);
  engine->run_context = agent::AgentRunContext{conversation_id, run_id, request.permission_mode, run.cancel};
  engine->bus = runtime->bus;
  engine->permission_store = runtime->permission_store;
  engine->fixed_permission_context = runtime->fixed_permission_context;
  if (turn.workspace) engine->authorized_workspace = turn.workspace->path.string();
  if (runtime->default_folder) engine->default_folder = runtime->default_folder->string();
  // Engine and turn share one set, which is why directories appended further down still reach this
  // engine.
  engine->run_local_grants = turn.working_dirs;
  engine->team_registry = turn.context.team_registry;
  engine->registries = turn.context.registries;
  engine->base_context = std::make_shared<const tools::ToolExecutionContext>(turn.context);

  auto driver = std::make_shared<chat::RuntimeChatTurnDriver>();
  driver->bus = runtime->bus;
  driver->query_engine = engine;
  driver->permission_control_plane = runtime->pending_permissions;
  driver->interaction_control_plane = runtime->interactions;
  driver->run_suspension = runtime->run_suspension;
  driver->task_notifications = runtime->task_notifications;
  driver->team_registry = runtime->team_registries.teams;
  driver->agent_names = runtime->team_registries.agent_names;
  driver->inboxes = runtime->team_registries.inboxes;
  driver->lead_idle = runtime->team_registries.lead_idle;
  // The stage file is what a page loaded mid-turn reads (its stage, its retries); kept beside the
  // conversations of the store the turn writes to.
  if (auto folders = runtime->conversation_folders)
    driver->turn_stage_store = [folders](const std::string& id) { return folders->turn_stage_file(id); };
  if (runtime->compact_client) driver->with_compact_client(runtime->compact_client);
  TLOG_INFO(kLogTarget, "[session_runtime] run_chat_turn starting conv={}", conversation_id);

  if (!request.additional_directories.empty()) {
    // The directories go in after the engine is wired and before the turn starts, so this turn's
    // tool calls already find them. The lock stays for the whole loop because other turns of the
    // session share the set; no co_await falls inside it.
    std::lock_guard lock(turn.working_dirs->mutex);
    for (auto& dir : request.additional_directories) {
      bool listed = false;
      // Each directory is compared with the list as it grows, so repeats within one request drop
      // out too: with A known, a request for A, B, B adds B once.
      for (const auto& known : turn.working_dirs->dirs) listed = listed || known == dir;
      if (!listed) turn.working_dirs->dirs.push_back(std::move(dir));
    }
  }

  Status outcome;
  // Either a host or a turn runner is enough for the driver path; the echo runs only when both are
  // missing.
  if (runtime->host || runtime->turn_runner) {
    chat::TurnRequest turn_request = std::move(request.turn);
    // The ids and the handle prepared here overwrite what the request carried, so the driver and
    // the RunStarted event name the same run.
    turn_request.conversation_id = conversation_id;
    turn_request.run_id = run_id;
    turn_request.cancel = run.cancel;
    // The optional gives both branches one place to construct the result without a default one. A
    // successful report's content goes no further: only an error is taken over, and otherwise
    // `outcome` keeps its initial success.
    std::optional<Result<chat::TurnReport>> report;
    if (runtime->turn_runner)
      report.emplace(co_await runtime->turn_runner(driver, runtime->host, std::move(turn_request)));
    else
      report.emplace(co_await chat::run_chat_turn(driver, runtime->host, std::move(turn_request)));
    if (!*report) outcome = tl::unexpected(std::move(report->error()));
  } else {
    outcome = co_await host_less_turn(runtime->bus, run);
  }
  // Only the error's own message reaches the caller, not the chain of its causes.
  if (!outcome) outcome = fail(outcome.error().message());
  TLOG_INFO(kLogTarget, "[session_runtime] run_chat_turn finished conv={} ok={}", conversation_id,
            outcome ? "true" : "false");
  co_return outcome;
}

}  // namespace tarvo::runtime::session
