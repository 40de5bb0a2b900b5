/*
 * Runs one turn of a teammate: an inbox message becomes user text, the model is called in a loop,
 * its tool calls are run and fed back, and a usable final reply goes to the sender unless the
 * teammate has called SendMessage itself. The shared history carries the dialogue from request to
 * request, while the transcript file, if there is one, records it line by line. Setup order
 * matters: the query engine takes a frozen copy of the tool context, so that must be complete
 * first. Cancellation, the iteration limit and failures leave the loop too, and pass through the
 * same cleanup after it.
 */
#include <algorithm>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/select.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "llm/gateway.h"
#include "logging/logging.h"
#include "platform/known_folders.h"
#include "runtime/agent/preparatory_reply.h"
#include "runtime/agent/team_paths.h"
#include "runtime/worker/teammate_fallback.h"
#include "runtime/worker/teammate_worker.h"
#include "runtime/chat/tool_round_driver.h"
#include "runtime/events/event_bus.h"
#include "runtime/run/gateway_runs.h"
#include "runtime/query_engine/query_engine.h"
#include "runtime/tools/file_state_cache.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::worker {
namespace {

using agent::TeammateRunArgs;
namespace sm = tools::builtin::team::structured_message;

constexpr std::string_view kLogTarget = "app_lib::runtime::agent::worker_runtime";
// Used twice on the second invalid call: as a transcript error line and as the text delivered to
// the sender.
constexpr std::string_view kInvalidCallFailure =
    "Teammate failed: the model returned an invalid tool call after automatic retry.";

std::string bool_text(bool v) { return v ? "true" : "false"; }

// For log lines: the names a and b give ["a", "b"], no names give [].
std::string join_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

// Any of these may be null; the turn tests them before it puts them into the tool context.
struct TurnWiring {
  std::shared_ptr<agent::TeamRegistry> teams;
  std::shared_ptr<agent::AgentNameRegistry> names;
  std::shared_ptr<agent::InboxRegistry> inboxes;
  std::shared_ptr<runtime::agent::LeadIdleSupervisor> lead_idle;
  std::shared_ptr<agent::TeammateCancellationRegistry> cancellations;
};

// The run's own handles win over the engine's for names, inboxes and cancellations. The team
// registry comes from the engine alone, and the lead idle supervisor from the engine first, then
// from the worker services.
TurnWiring wiring_of(const TeammateRunArgs& args, const TeammateWorkerServices& services) {
  TurnWiring w;
  const agent::TeamServices* team = args.engine ? &args.engine->team : nullptr;
  w.teams = team ? team->team_registry : nullptr;
  w.names = args.agent_names ? args.agent_names : (team ? team->agent_names : nullptr);
  w.inboxes = args.inbox_registry ? args.inbox_registry : (team ? team->inbox_registry : nullptr);
  w.lead_idle = team && team->lead_idle_supervisor ? team->lead_idle_supervisor : services.lead_idle;
  w.cancellations = args.cancellation_registry ? args.cancellation_registry
                                               : (team ? team->cancellation_registry : nullptr);
  return w;
}

// No storage root means no transcript; append_line then does nothing, so callers needn't test the
// path.
std::optional<std::filesystem::path> transcript_path_of(const TeammateRunArgs& args) {
  if (!args.team_storage_root) return std::nullopt;
  return agent::TeamPaths{*args.team_storage_root, args.team_name}.teammate_transcript_path(args.agent_id);
}

void append_line(const std::optional<std::filesystem::path>& path, const tools::shell::TranscriptLine& line) {
  if (path) (void)tools::shell::append_transcript_line(*path, line);  // a lost line never stops the turn
}

// The turn passes attempt 1 with action "retry" and attempt 2 with "fail", so the two records of
// one failing turn can be told apart.
void record_invalid_call(const TeammateRunArgs& args, const std::string& name, int attempt, const char* action,
                         const std::string& error) {
  logging::telemetry::DiagnosticEntry entry = logging::telemetry::diagnostic_entry_new("llm.tool_call.invalid");
  entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), args.conversation_id);
  entry = logging::telemetry::diagnostic_entry_with_error(std::move(entry), error);
  entry = logging::telemetry::diagnostic_entry_with_payload(
      std::move(entry),
      {{"source", "teammate"}, {"name", name}, {"attempt", attempt}, {"action", action}, {"agentId", args.agent_id}});
  logging::telemetry::record_diagnostic(storage::registered_data_home_dir(), std::move(entry));
}

}  // namespace

// Turns a decoded message into the text the model reads as user input. Requests carry their own
// instructions on how to answer with SendMessage, and the plan's request_id is included because
// the answer must repeat it.
std::string render_inbox_message(const tools::builtin::team::StructuredMessage& message) {
  if (const auto* text = std::get_if<sm::Text>(&message)) return text->content;
  if (std::holds_alternative<sm::ShutdownResponse>(message)) {
    try {
      return tools::builtin::team::encode_structured_message(message);
    } catch (const std::exception&) {
      // An encoding that throws must not end the turn; the model still learns which kind of
      // message came.
      return "shutdown_response";
    }
  }
  if (const auto* req = std::get_if<sm::ShutdownRequest>(&message)) {
    // A request without a reason renders as reason="".
    return "<shutdown-request reason=\"" + req->reason.value_or("") +
           "\">请用 SendMessage shutdown_response 回应（approve=true 表示已收尾，approve=false 并附 reason "
           "表示需保留）。</shutdown-request>";
  }
  if (const auto* plan = std::get_if<sm::PlanApprovalRequest>(&message)) {
    return "<plan-approval-request id=\"" + plan->request_id + "\">\n  <plan>" + plan->plan +
           "</plan>\n  <instructions>请用 SendMessage plan_approval_response (相同 request_id) 表态：approve=true "
           "通过，approve=false 并附 feedback 拒绝。</instructions>\n</plan-approval-request>";
  }
  // std::get throws std::bad_variant_access for anything but a plan approval answer, so a new
  // message type needs its own branch above.
  const auto& answer = std::get<sm::PlanApprovalResponse>(message);
  return "<plan-approval-response id=\"" + answer.request_id + "\" approve=\"" + bool_text(answer.approve) +
         "\">\n  <feedback>" + answer.feedback.value_or("") + "</feedback>\n</plan-approval-response>";
}

// The shared pointers and the message are taken by value so that they live across every
// suspension; id below is a reference into *args and relies on that. The history is extended in
// place, so whoever holds it sees this turn's messages afterwards.
async::Task<void> teammate_real_turn(std::shared_ptr<const TeammateRunArgs> args,
                                     std::shared_ptr<const TeammateWorkerServices> services, agent::InboxMessage message,
                                     std::shared_ptr<std::vector<llm::ChatMessage>> history) {
  const std::string& id = args->agent_id;
  const std::string name = args->meta.name;
  const std::optional<std::filesystem::path> transcript = transcript_path_of(*args);
  std::string input;
  if (auto decoded = tools::builtin::team::decode_structured_message(message.message)) {
    input = render_inbox_message(*decoded);
  } else {
    // A JSON string is taken by value, since dump() would wrap it in quotes: "hi" reaches the
    // model as hi. Other JSON that doesn't decode is shown as its serialized text.
    input = message.message.is_string() ? message.message.get<std::string>() : message.message.dump();
  }
  const std::string from = sender_display_name(message.from);

  // The stub turn: only the transcript hears of the message.
  if (!args->engine || !args->engine->gateway || !args->engine->tool_registry) {
    // Without a transcript a stub turn has no effect at all; the history stays untouched in either
    // case.
    if (!transcript) co_return;
    append_line(transcript, user_transcript_line(input, from));
    append_line(transcript, tools::shell::assistant_transcript_line("[stub fallback] " + name + " received: " + input));
    co_return;
  }
  const agent::TeammateLlmEngine& engine = *args->engine;
  // An empty boot prompt is sent as no system prompt rather than as an empty one.
  const std::optional<std::string> system_prompt =
      args->meta.boot_system_prompt.empty() ? std::nullopt : std::optional(args->meta.boot_system_prompt);

  // The tool set.
  std::vector<llm::ToolDefinition> schemas = co_await runtime::worker::worker_tool_schemas(engine.tool_registry);
  // The names are copied out first because the loop further down moves the chosen definitions out
  // of schemas.
  std::vector<std::string> names;
  for (const auto& d : schemas) names.push_back(d.name);
  // The one list serves two ends: it filters the definitions offered to the model, and it becomes
  // the query engine's allowed_tool_names. Both must come from it, or the model could be offered
  // tools the engine's list doesn't hold.
  const std::vector<std::string> allowed = worker_tool_whitelist(names, args->meta.tool_whitelist, {}, true, true);
  std::vector<llm::ToolDefinition> kept;
  for (auto& d : schemas)
    if (std::find(allowed.begin(), allowed.end(), d.name) != allowed.end()) kept.push_back(std::move(d));

  // Added after the stub check and before the first request, which copies the history.
  history->push_back(new_chat_message("user", input));
  append_line(transcript, user_transcript_line(input, from));

  const cancellation::CancellationHandle cancel =
      args->cancellation ? cancellation::child_cancellation_handle(args->cancellation) : cancellation::new_cancellation_handle();
  // A fresh key for this turn's model requests, distinct from args->conversation_id, which the
  // tools and telemetry use. Cancelling the stream and the final cleanup must pass this same
  // string, otherwise they would address another conversation's task.
  const std::string conversation = "teammate-" + id + "-" + new_uuid_v4_text();
  tools::FileStateCacheHandle cache = engine.context.file_state_cache
                                          ? tools::fork_file_state_cache(engine.context.file_state_cache)
                                          : tools::new_file_state_cache();
  TLOG_INFO(kLogTarget,
            "[teammate_real_turn][diag] entering turn: ctx.agent_id={} session={} (will be passed to "
            "request_scoped_tool_deps)",
            id, args->conversation_id);
  // One id for the whole turn: the tool context, the file operations, the query engine and each
  // tool round carry it.
  const std::string run_id = "teammate-turn-" + new_uuid_v4_text();
  runtime::tools::ToolBuildContext build = services->tool_build;
  const std::optional<std::filesystem::path> workspace =
      engine.context.workspace ? std::optional(engine.context.workspace->folder) : std::nullopt;
  // A workspace root already set in the services' build context takes precedence over the engine's
  // workspace.
  if (workspace && build.workspace_root.empty()) build.workspace_root = *workspace;
  std::shared_ptr<tools::ToolDispatcher> dispatcher =
      co_await runtime::worker::build_runtime_tools(std::move(build), engine.tool_registry);

  std::optional<std::string> python;
  // Only the first runtime entry is considered, and only if it is marked present and has a path.
  if (engine.context.runtime_provider) {
    if (auto entries = engine.context.runtime_provider->current_runtime_paths();
        entries && !entries->empty() && entries->front().present && !entries->front().path.empty())
      python = entries->front().path;
  }
  if (!python) {
    TLOG_WARN(kLogTarget, "[TeammateIdle] agent={} managed runtime resolver unavailable; using inert Python path", id);
    // python must hold a value from here on, because the file operations below dereference it
    // without a test.
    python = std::string(kInertPythonPath);
  }

  const TurnWiring wiring = wiring_of(*args, *services);
  tools::ToolExecutionContext context;
  context.conversation_id = args->conversation_id;
  context.run_id = run_id;
  context.cancellation = cancel;
  context.is_async = true;
  context.file_state_cache = cache;
  context.agent_id = id;
  context.app_host = engine.app_host;
  context.managed_runtime_preferred = engine.prefer_managed_runtime;
  context.active_team_name = args->team_name;
  context.conversation_dir = args->team_storage_root;
  if (args->team_storage_root) {
    context.team_paths = agent::TeamPaths{*args->team_storage_root, args->team_name};
    // The storage root is derived only from the expected layout: /data/conversations/c1 gives
    // /data, while /tmp/c1 leaves it unset.
    const std::filesystem::path conversations = args->team_storage_root->parent_path();
    if (conversations.filename() == "conversations") context.storage_root = conversations.parent_path().string();
  }
  auto file_ops = std::make_shared<tools::DefaultFileOperations>();
  if (workspace) file_ops->workspace_path = *workspace;
  file_ops->conversation_id = args->conversation_id;
  file_ops->run_id = tools::RunId{run_id};
  file_ops->python_binary = std::filesystem::path(*python);
  context.file_operations = file_ops;
  if (wiring.teams && wiring.names && wiring.inboxes) {
    context = tools::with_ltr_registries(std::move(context), wiring.teams, wiring.names, wiring.inboxes);
  } else {
    TLOG_WARN(kLogTarget,
              "[TeammateIdle] agent={} name={} LTR registries missing (team={} names={} inboxes={}); cross-agent "
              "tools will be no-ops",
              id, name, bool_text(wiring.teams != nullptr), bool_text(wiring.names != nullptr),
              bool_text(wiring.inboxes != nullptr));
  }
  if (wiring.lead_idle) context = tools::with_lead_idle(std::move(context), wiring.lead_idle);
  if (wiring.cancellations) context = tools::with_cancellation_registry(std::move(context), wiring.cancellations);

  // The folders the teammate may use without asking.
  auto permissions = std::make_shared<tools::PathPermissionContext>();
  // Compares paths as written, so a folder that is both team folder and workspace is listed once.
  auto add_dir = [&](const std::filesystem::path& dir) {
    for (const auto& d : permissions->additional_dirs)
      if (d.path == dir) return;
    permissions->additional_dirs.push_back(tools::PathRoot{dir, false});
  };
  if (args->team_storage_root) {
    // With root /data/conversations/c1 and team red this allows /data/conversations/c1/teams/red;
    // without a team name it allows the whole root.
    add_dir(args->team_name.empty() ? *args->team_storage_root : *args->team_storage_root / "teams" / args->team_name);
  }
  if (workspace) {
    add_dir(*workspace);
    permissions->workspace_root = tools::PathRoot{*workspace, false};
  }
  // An empty profile path would turn the skills folder into a relative path, resolved against the
  // process's current directory.
  if (const std::filesystem::path profile = platform::user_profile_dir(); !profile.empty())
    add_dir(profile / ".vostrand" / "skills");
  {
    std::string dirs;
    for (const auto& d : permissions->additional_dirs) dirs += (dirs.empty() ? "" : ", ") + d.path.string();
    TLOG_INFO(kLogTarget, "[TeammateIdle][permission-trace] agent={} name={} pctx.dirs=[{}] pctx.allow={} pctx.deny={}",
              id, name, dirs, permissions->allow_rules.size(), permissions->deny_rules.size());
  }

  auto query = std::make_shared<query_engine::QueryEngine>();
  query->dispatcher = dispatcher;
  query->allowed_tool_names = allowed;
  std::string newest_user;
  for (auto it = history->rbegin(); it != history->rend(); ++it)
    if (it->role == "user") {
      newest_user = it->content;
      break;
    }
  // Shares the turn's cancel handle, so the loop and the tools react to the same signal.
  query->run_context = agent::AgentRunContext{args->conversation_id, run_id, run::PermissionMode::Default, cancel};
  // Without an event sink the engine still gets a bus, a new one that belongs to this turn.
  query->bus = engine.context.event_sink ? *engine.context.event_sink : events::new_event_bus();
  query->is_async = true;
  query->fixed_permission_context = permissions;
  if (workspace) query->authorized_workspace = workspace->string();
  // No team registry on the engine: it would replace the call's team by the conversation's active one,
  // and a teammate always acts in its own team (the registry itself stays in the base context).
  query->registries = context.registries;
  // A const copy of the context as it stands: fields set on the local context after this line
  // would not reach the tools.
  query->base_context = std::make_shared<const tools::ToolExecutionContext>(context);
  TLOG_INFO(kLogTarget, "[TeammateIdle][permission-trace] agent={} name={} turn.is_async=true tool_count={} allowed={}",
            id, name, kept.size(), join_names(allowed));

  storage::AppSettings settings = engine.settings_snapshot.account;
  // The teammate's model must replace the account's before max_tokens is computed, since that
  // limit depends on the model's name. The change stays in this local copy of the settings.
  if (args->meta.model && !args->meta.model->empty()) settings.primary_model = *args->meta.model;
  const std::uint32_t max_tokens = max_output_tokens_for_model(settings.primary_model);
  // Null when the gateway has another kind of registry; cancelling the stream task and the final
  // cleanup are then skipped.
  const std::shared_ptr<run::RuntimeRunRegistry> runs =
      std::dynamic_pointer_cast<run::RuntimeRunRegistry>(engine.gateway->run_registry);
  const std::shared_ptr<WorkerProgressSink>& sink = services->progress;
  // Here wiring.inboxes takes the first inbox slot and the worker services' registry the second,
  // which the delivery uses only if the first is null.
  TeammateDeliveryWiring delivery{args->conversation_id, args->team_name, args->team_storage_root, wiring.names,
                                  wiring.inboxes, services->inbox_registry, wiring.lead_idle};

  std::uint64_t iteration = 0;
  int nudges = 0;
  // Never reset, so the retry for an invalid tool call is granted once per turn, not once per
  // iteration.
  bool retry_used = false;
  // Once set it holds for the rest of the turn and rules out the fallback delivery and the nudges.
  bool sent_message = false;
  bool cancelled = false;
  std::optional<std::string> reminder;
  bool recount = true;  // false after an invalid call's retry: the same iteration again
  std::uint64_t index = 0;
  for (;;) {
    if (recount) {
      if (iteration >= args->max_iterations) break;
      // index is the zero-based number of this pass: with max_iterations 3 the passes are 0, 1 and
      // 2, and the fourth check ends the loop. A limit of 0 makes no model call.
      index = iteration++;
      if (cancellation::cancellation_reason(cancel)) {
        cancelled = true;
        break;
      }
      TLOG_INFO(kLogTarget, "[TeammateIdle] agent={} name={} iter={}/{} messages={}", id, name, index,
                args->max_iterations, history->size());
    }
    recount = true;
    // An invalid call's retry skips the block above, so this check is the one that stops a retry
    // after cancellation.
    if (cancellation::cancellation_reason(cancel)) {
      cancelled = true;
      break;
    }
    llm::StreamMessageArguments request;
    request.messages = *history;
    // The reminder goes into the request's copy of the messages, so it never becomes part of the
    // history.
    add_pending_reminder(request.messages, reminder);
    request.tools = kept;
    request.gateway = engine.gateway;
    request.settings = settings;
    request.system_prompt = system_prompt;
    request.conversation_id = conversation;
    request.max_tokens = max_tokens;
    llm::ProviderResult<llm::LlmStream> opened = co_await llm::stream_message_owned(std::move(request));
    // A request that can't be opened ends the turn; the error is written to the transcript and not
    // retried here.
    if (!opened) {
      TLOG_WARN(kLogTarget, "[TeammateIdle] agent={} LLM call failed at iter {}: {}", id, index,
                opened.error().message());
      append_line(transcript, tools::shell::error_transcript_line("LLM error: " + opened.error().message()));
      break;
    }
    // Declared inside the loop so that each request starts empty: text and calls collected before
    // an invalid call are dropped, and the retry can't repeat them.
    std::string text;
    std::vector<llm::ToolCall> calls;
    llm::StopReason raw = llm::StopReason::EndTurn;
    std::optional<std::pair<std::string, std::string>> invalid;
    for (;;) {
      // Cancellation stands first in the biased select, so it wins when an event is ready at the
      // same moment. The second test below catches a cancellation that arrives together with an
      // event.
      auto next = co_await async::select_biased(cancellation::wait_for_cancellation(cancel), opened->events->next());
      if (next.index() == 0 || cancellation::cancellation_reason(cancel)) {
        if (runs) run::cancel_streaming_task(*runs, conversation);
        cancelled = true;
        break;
      }
      std::optional<llm::StreamEvent>& event = std::get<1>(next);
      // A stream that ends without a Done event is treated as finished, with raw still at EndTurn.
      if (!event) break;
      if (const auto* t = event->get_if<llm::StreamEvent::TextDelta>()) {
        text += t->text;
      } else if (const auto* call = event->get_if<llm::StreamEvent::ToolCall>()) {
        auto checked = validate_streamed_tool_call(call->call);
        if (!checked) {
          // The name comes from the model and may be malformed, so it is escaped and cut for the
          // log. Reading stops here, and any valid calls before this one are not run.
          invalid = std::make_pair(escaped_preview(call->call.name, 128), checked.error());
          break;
        }
        calls.push_back(std::move(*checked));
      } else if (const auto* done = event->get_if<llm::StreamEvent::Done>()) {
        raw = done->stop_reason;
        break;
      } else if (const auto* err = event->get_if<llm::StreamEvent::Error>()) {
        TLOG_WARN(kLogTarget, "[TeammateIdle] agent={} stream error: {}", id, err->text);
        append_line(transcript, tools::shell::error_transcript_line("Stream error: " + err->text));
        break;
      }
    }
    if (cancelled) break;
    if (invalid) {
      // The first invalid call of the turn gives 1 and "retry", a later one 2 and "fail", even
      // when good iterations lie between them.
      const int attempt = retry_used ? 2 : 1;
      const char* action = retry_used ? "fail" : "retry";
      TLOG_WARN(kLogTarget, "[invalid-tool-call] source=teammate name={} attempt={} action={} error={}",
                invalid->first, attempt, action, invalid->second);
      record_invalid_call(*args, invalid->first, attempt, action, invalid->second);
      if (!retry_used) {
        retry_used = true;
        reminder = std::string(kInvalidToolCallReminder);
        // Repeats the pass without using up an iteration: an invalid call at index 4 is retried as
        // index 4, and the next counted pass is 5.
        recount = false;
        continue;
      }
      append_line(transcript, tools::shell::error_transcript_line(std::string(kInvalidCallFailure)));
      std::string failure(kInvalidCallFailure);
      // The sender gets the failure text as the reply, so it isn't left waiting; this doesn't
      // depend on sent_message.
      co_await deliver_teammate_idle_fallback(name, std::move(failure), message.from, delivery);
      break;
    }
    // Calls that were collected decide, not the reported reason: one call with EndTurn counts as
    // ToolUse. The reverse, ToolUse without a call, falls through to the final reply.
    const llm::StopReason normalized = calls.empty() ? raw : llm::StopReason::ToolUse;
    if (!calls.empty() && raw != llm::StopReason::ToolUse) {
      TLOG_DEBUG(kLogTarget, "[TeammateIdle] agent={} normalized stop_reason={} raw_stop_reason={} tool_calls={}", id,
                 llm::stop_reason_name(normalized), llm::stop_reason_name(raw), calls.size());
    }
    if (normalized == llm::StopReason::ToolUse && !calls.empty()) {
      // Matched without regard to case, so SendMessage and sendmessage both count. It is noted
      // when the model asks for the call, before the round runs.
      for (const auto& c : calls)
        if (unicode::ascii_lower(c.name) == "sendmessage") sent_message = true;
      // Must come before the loop below, which moves the calls away. It also puts the assistant
      // message ahead of its tool results, the order in which the model has to see them.
      history->push_back(assistant_message_with_tool_calls(text, calls));
      append_line(transcript, transcript_line_from_message(history->back()));
      std::vector<tools::RuntimeToolCall> runtime_calls;
      for (llm::ToolCall& c : calls) {
        const std::string label = "[Teammate " + name + "] " + c.name;
        auto parsed = parse_runtime_tool_call(std::move(c), label);
        if (!parsed) {
          TLOG_WARN(kLogTarget, "[TeammateIdle] agent={} dropping invalid runtime tool_call: {}", id, parsed.error());
          continue;
        }
        // Sent only for calls that parsed, so a dropped call is never announced as started.
        if (sink) sink->tool_started(ToolStartedNotice{id, id, parsed->name, parsed->id, parsed->text, std::nullopt});
        runtime_calls.push_back(std::move(*parsed));
      }
      agent::AgentRunContext round_context = agent::with_cancel_token(query->run_context, cancel);
      round_context.run_id = run_id;
      events::EventBus round_bus = query->bus;
      std::vector<chat::RoundToolResult> results =
          co_await chat::run_tool_round(std::move(runtime_calls), query, std::move(round_context), std::move(round_bus));
      std::unordered_set<std::string> answered;
      for (const chat::RoundToolResult& result : results) {
        std::string call_id, tool, content;
        // Stays true for synthetic, permission and interaction results; only a completed call
        // brings its own flag.
        bool is_error = true;
        bool ask = false;
        if (const auto* synthetic = std::get_if<chat::SyntheticToolCompletion>(&result)) {
          call_id = synthetic->tool_call_id;
          tool = synthetic->tool_name;
          content = synthetic->content;
        } else {
          const query_engine::ToolCallOutcome& outcome = std::get<query_engine::ToolCallOutcome>(result);
          if (const auto* done = std::get_if<query_engine::outcome::Completed>(&outcome)) {
            call_id = done->tool_call_id;
            tool = done->tool_name;
            // Cut to the tool's own limit before it enters the history, because each later request
            // sends the history again.
            content = truncate_tool_output(done->result.content, done->result_size_limit);
            is_error = done->result.is_error;
          } else if (const auto* asked = std::get_if<query_engine::outcome::AskRequired>(&outcome)) {
            call_id = asked->tool_call_id;
            tool = asked->tool_name;
            // Nobody can be asked during this turn, so the model gets the denial as an error
            // result and can choose another way.
            content = "Permission Ask required (Teammate is async — request auto-denied)";
            ask = true;
          } else {
            const auto& interaction = std::get<query_engine::outcome::InteractionRequired>(outcome);
            call_id = interaction.tool_call_id;
            tool = interaction.tool_name;
            content = "User interaction required; Teammate cannot ask the user directly.";
          }
        }
        // Placed before the duplicate check, so the sink hears of each result, including one that
        // the history drops.
        if (sink) sink->tool_finished(ToolFinishedNotice{id, id, call_id, !is_error, content, std::nullopt});
        // The first result for an id wins: if c1 comes twice, the history and the transcript get
        // only the first, as each call takes a single result.
        if (!answered.insert(call_id).second) {
          TLOG_WARN(kLogTarget, "[TeammateIdle] agent={} dropped duplicate tool_result id={} name={}", id, call_id, tool);
          continue;
        }
        history->push_back(tool_result_message(call_id, tool, content, is_error));
        append_line(transcript, transcript_line_from_message(history->back()));
        if (ask)
          TLOG_WARN(kLogTarget, "[TeammateIdle] agent={} tool {} bubbled AskRequired -> auto-denied to LLM", id, tool);
      }
      // Back to the model with the results; this uses up an iteration.
      continue;
    }

    // A final reply.
    if (!unicode::trim(text).empty()) {
      history->push_back(new_chat_message("assistant", text));
      append_line(transcript, transcript_line_from_message(history->back()));
    }
    // The teammate has already spoken for itself, so its closing text stays in the history and is
    // not sent a second time.
    if (sent_message) break;
    const std::optional<std::string> target = fallback_reply_target(message.from, name);
    const std::optional<std::string> reason = runtime::agent::classify_preparatory_reply(text);
    // For a message from the system or from itself there is nobody to answer, so a preparatory
    // reply isn't nudged either.
    if (!target) break;
    // No reason means the text was not classified as merely preparatory, so it can go out as the
    // answer.
    if (!reason) {
      co_await deliver_teammate_idle_fallback(name, text, message.from, delivery);
      break;
    }
    if (nudges < runtime::agent::kMaxDeliverableNudges) {
      ++nudges;
      const std::string nudge = runtime::agent::deliverable_reply_nudge(*reason, *target);
      // Given the user role so that the model responds to it, while the transcript names "system"
      // as its sender. The nudge stays in the history for later requests.
      history->push_back(new_chat_message("user", nudge));
      append_line(transcript, user_transcript_line(nudge, "system"));
      TLOG_WARN(kLogTarget, "[TeammateIdle] agent={} name={} produced non-deliverable reply reason={} retry={}/{}", id,
                name, *reason, nudges, runtime::agent::kMaxDeliverableNudges);
      // A nudge costs an iteration as well, so max_iterations can end the turn before the nudges
      // are used up.
      continue;
    }
    // The nudges are spent: the reason is recorded and the last text is not delivered.
    append_line(transcript, tools::shell::error_transcript_line(
                                "Teammate ended without deliverable reply after " +
                                std::to_string(runtime::agent::kMaxDeliverableNudges) + " retries: " + *reason));
    TLOG_WARN(kLogTarget, "[TeammateIdle] agent={} name={} gave up after non-deliverable replies reason={}", id, name,
              *reason);
    break;
  }
  // Reached from the checks at the top of a pass as well as from the stream; the flag lets all of
  // them share one closing transcript line.
  if (cancelled) {
    TLOG_INFO(kLogTarget, "[TeammateIdle] agent={} name={} turn cancelled mid-stream", id, name);
    append_line(transcript, tools::shell::error_transcript_line("turn cancelled"));
  }
  // Runs after every way out of the loop, under the key the requests were made with.
  if (runs) run::clear_active_task_for_conversation(*runs, conversation);
}

}  // namespace tarvo::runtime::worker
