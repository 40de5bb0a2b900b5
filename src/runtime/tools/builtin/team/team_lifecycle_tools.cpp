/*
 * Creates, switches and dissolves a conversation's teams, keeping the in-memory registries and the
 * conversation folder in step. Each call checks the team name, finds the team registry through the
 * execution context, makes its changes and answers with a tool result, leaving telemetry entries
 * on the way. The calls meet in two shared places: the team registry, addressed by conversation id
 * and team name, and conv.json, which records the active team and is rewritten through
 * run_blocking. They differ on failed file writes: creation and deletion log a warning and carry
 * on, while a switch stops with an error.
 */
#include "runtime/tools/builtin/team/team_lifecycle_tools.h"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/clock.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "logging/logging.h"
#include "runtime/agent/cancellation_registry.h"
#include "runtime/agent/inbox.h"
#include "runtime/agent/lead_idle.h"
#include "runtime/agent/name_registry.h"
#include "runtime/agent/team.h"
#include "runtime/agent/team_config.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/tools/builtin/team/team_names.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

// Deletion logs under this target too, not just creation.
constexpr std::string_view kCreateLog = "app_lib::runtime::tools::builtin::team_tools";

// A missing key, a value of another type and "" all count as not given. The type test has to come
// before get_ref, which throws on a non-string. Nothing is trimmed, so " " is returned and left
// for validate_team_name to reject.
std::optional<std::string> nonempty_string(const nlohmann::json& input, const char* key) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(key);
  if (it == input.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Keeps the key in a payload with an explicit null when there is no value, so readers see the same
// keys either way.
nlohmann::json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Builds the entry by passing it through one setter after another, each taking it by move and
// handing it back. The agent id is left out when absent. The finished entry is dropped when no
// data home directory is registered.
void record_entry(const ToolExecutionContext& context, std::string_view event, const std::string& team_name,
            std::optional<std::string> agent_id, nlohmann::json payload) {
  auto entry = logging::telemetry::diagnostic_entry_new(event);
  entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), context.conversation_id);
  entry = logging::telemetry::diagnostic_entry_with_run_id(std::move(entry), context.run_id);
  entry = logging::telemetry::diagnostic_entry_with_tool_call_id(std::move(entry), context.tool_call_id);
  if (agent_id) entry = logging::telemetry::diagnostic_entry_with_agent_id(std::move(entry), *agent_id);
  entry = logging::telemetry::diagnostic_entry_with_team_name(std::move(entry), team_name);
  entry = logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(payload));
  if (auto home = storage::registered_data_home_dir_if_any()) logging::telemetry::record_diagnostic(*home, std::move(entry));
}

// Takes its arguments by value because it is spawned detached: the coroutine must own them, as the
// caller's locals are gone once the caller returns. Nobody waits for the result, so it is
// discarded.
async::Task<void> remove_team_later(std::shared_ptr<runtime::agent::TeamRegistry> registry, std::string session, std::string team) {
  (void)co_await registry->remove_team_entry(std::move(session), std::move(team));
}

}  // namespace

// Works in an order that limits what a failure leaves behind: both required registries are found
// first, then the team is inserted, then the lead's name is registered. Up to there any failure
// ends the call with an error. The later steps (inbox, running mark, files) are optional or merely
// logged when they fail, so the team then exists regardless.
async::Task<ToolCallResult> TeamCreateTool::call(nlohmann::json input, ToolExecutionContext context) const {
  const std::optional<std::string> requested = nonempty_string(input, "team_name");
  const std::string session = context.conversation_id;
  // Plain assignments: g++ 12 miscompiles conditional temporaries inside coroutines.
  std::string lead_id = "lead-" + session;
  // The calling agent becomes the lead. Only a call without an agent id gets a derived one:
  // session "abc" gives "lead-abc".
  if (context.agent_id) lead_id = *context.agent_id;
  std::string team_name = default_team_name(session);
  if (requested) team_name = *requested;
  // Unlike switching and deleting, creation does not reject a bad name. With "my team" the space
  // fails validation, and a conversation id starting "12345678" gives the team name
  // "team-12345678" instead. The caller can notice the swap because the result carries both
  // requested_team_name and team_name.
  if (auto error = validate_team_name(team_name)) {
    const std::string fallback = default_team_name(session);
    TLOG_WARN(kCreateLog, "[TeamCreate] invalid team_name {}: {}; using fallback {}", debug_optional(requested),
              error->message(), fallback);
    team_name = fallback;
  }
  record_entry(context, "tool.team_create.entry", team_name, lead_id,
         nlohmann::json{{"requested_team_name", optional_json(requested)}, {"team_name", team_name}});

  auto teams = require_team_registry(context);
  if (!teams) co_return tl::unexpected(execution_failed(teams.error().message()));
  // Looked up before insert_team, so a context without a name registry fails while there is still
  // nothing to undo.
  auto names = require_agent_names(context);
  if (!names) co_return tl::unexpected(execution_failed(names.error().message()));

  // One reading of the clock serves the lead's two times and created_at, so the three are equal in
  // a new record.
  const auto now = std::chrono::system_clock::now();
  runtime::agent::TeamRecord team_record;
  team_record.session_id = session;
  team_record.team_name = team_name;
  team_record.lead = runtime::agent::TeamMember{lead_id, std::string(kLeadName), std::nullopt, now, now};
  team_record.created_at = now;
  // The existence check and the insertion happen under one hold of the registry's lock.
  runtime::agent::TeamHandle handle = runtime::agent::new_team_handle(std::move(team_record));
  // A refusal returns before any name, inbox or file is touched, so the team that already holds
  // the name keeps its state.
  if (!co_await (*teams)->insert_team(session, team_name, std::move(handle))) {
    co_return tl::unexpected(execution_failed("team `" + team_name + "` already exists in this conversation"));
  }

  const std::string lead_name(kLeadName);
  auto registered = co_await (*names)->register_agent_name(session, team_name, lead_name, lead_id);
  if (!registered) {
    // The half-made team must not stay listed; the call does not wait for its removal.
    auto registry = *teams;
    // The removal runs on this coroutine's own executor, with copies of the registry pointer and
    // both names.
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, remove_team_later(registry, session, team_name), boost::asio::detached);
    co_return tl::unexpected(execution_failed("Failed to register Lead name `" + std::string(kLeadName) +
                                              "`: name `" + registered.error().name +
                                              "` already registered in session/team"));
  }

  bool inbox_registered = false;
  // The inbox is filed under the same lead_id that the lead's name was just registered for, so
  // both registries agree on who the lead is. Without an inbox registry the creation still
  // succeeds, and the flag reports the gap in the telemetry entry below.
  if (auto inboxes = context.registries.teammate_inboxes) {
    co_await inboxes->register_agent_inbox(session, team_name, lead_id, runtime::agent::new_agent_inbox());
    inbox_registered = true;
  } else {
    TLOG_WARN(kCreateLog,
              "[TeamCreate] inbox_registry not injected — Lead inbox will not be reachable via "
              "SendMessage(to: \"team-lead\"). This is expected for unit tests; production paths must wire "
              "with_ltr_registries().");
  }
  bool marked_running = false;
  if (context.lead_idle) {
    TLOG_INFO(kCreateLog, "[TeamCreate][diag] mark_running invoked session={} lead_id={}", session, lead_id);
    // A named key: g++ 12 destroys a braced temporary argument of an awaited coroutine twice.
    runtime::agent::SessionAgentKey key{session, lead_id};
    co_await context.lead_idle->mark_running(std::move(key));
    marked_running = true;
  } else {
    TLOG_WARN(kCreateLog,
              "[TeamCreate][diag] ctx.lead_idle is None — supervisor will not be marked Running; teammate "
              "SendMessage will likely fail to wake Lead");
  }
  // Recorded before the files are written, so this entry describes the in-memory state alone;
  // trouble with config.json or conv.json shows up only in the log.
  record_entry(context, "tool.team_create.completed", team_name, lead_id,
         nlohmann::json{{"lead_inbox_registered", inbox_registered},
                        {"lead_name", kLeadName},
                        {"lead_supervisor_marked_running", marked_running},
                        {"team_name", team_name}});

  const std::optional<std::filesystem::path> conv_dir = context.conversation_dir;
  std::optional<std::string> conv_dir_text;
  if (conv_dir) conv_dir_text = conv_dir->string();
  TLOG_INFO(kCreateLog, "[TeamCreate][diag] persist check: conv_dir={} session={}", debug_optional(conv_dir_text),
            session);
  if (conv_dir) {
    // Comes after insert_team because it gets the registry and the names rather than the record,
    // which was moved into the handle. A failure costs the file but not the team.
    auto persisted = co_await runtime::agent::persist_team_config(*teams, session, team_name, *conv_dir);
    if (persisted) {
      // The path is worked out again just for the log line; if that fails, the line shows an empty
      // path.
      auto path = runtime::agent::team_config_file(*conv_dir, team_name);
      std::string shown;
      if (path) shown = path->string();
      TLOG_INFO(kCreateLog, "[TeamCreate] persisted config.json at {}", shown);
    } else {
      TLOG_WARN(kCreateLog, "[TeamCreate] persist config.json failed: {}", persisted.error().display());
    }
    auto dir = *conv_dir;
    // Named: g++ 12 mishandles lambda temporaries inside a co_await expression.
    auto lock = context.conversation_writer_mutex;
    // Everything is captured by value, including the smart pointer, so the mutex outlives the
    // blocking work. A null pointer is accepted and means the file is rewritten without locking.
    auto update = [dir, team_name, lock] { return update_conv_active_team(dir, team_name, lock.get()); };
    auto updated = co_await async::run_blocking(std::move(update));
    if (!updated) {
      TLOG_WARN(kCreateLog, "[TeamCreate] update conv.json active_team_name failed: {}", updated.error().message());
    }
  } else {
    TLOG_WARN(kCreateLog,
              "[TeamCreate] ctx.conv_dir is None — team.json NOT persisted (this means SessionRuntime didn't "
              "inject conv_dir into the QueryEngine used by this tool call)");
  }
  // Reached even when the conv.json update failed or there is no conversation folder, so the new
  // team is active in memory in those cases too.
  co_await (*teams)->set_active_team_name(session, team_name);

  co_return tool_result_ok("TeamCreate",
                           "Team `" + team_name + "` created for session `" + session + "` with Lead `" +
                               std::string(kLeadName) + "`",
                           nlohmann::json{{"lead_name", kLeadName},
                                          {"requested_team_name", optional_json(requested)},
                                          {"session_id", session},
                                          {"team_name", team_name}});
}

// Completes every check before changing anything: the name must be present, valid and already in
// the registry. There is no fallback name here, since switching to a team nobody asked for would
// redirect later calls.
async::Task<ToolCallResult> TeamSwitchTool::call(nlohmann::json input, ToolExecutionContext context) const {
  const std::optional<std::string> team_name = nonempty_string(input, "team_name");
  if (!team_name) co_return tl::unexpected(execution_failed("missing team_name"));
  if (auto error = validate_team_name(*team_name)) {
    co_return tl::unexpected(execution_failed("invalid team_name: " + error->message()));
  }
  auto teams = require_team_registry(context);
  if (!teams) co_return tl::unexpected(execution_failed(teams.error().message()));
  const std::string session = context.conversation_id;
  // Only the existence of the handle matters; it is not kept.
  if (!co_await (*teams)->get_team_handle(session, *team_name)) {
    co_return tl::unexpected(execution_failed("team `" + *team_name + "` not found in this conversation"));
  }
  // Comes from this call's context, not from the registry, and is used only for reporting. It is
  // null when no team was active.
  const std::optional<std::string> previous = context.active_team_name;
  // Without a conversation folder there is no file to keep in step, and only the registry changes.
  if (auto conv_dir = context.conversation_dir) {
    auto dir = *conv_dir;
    auto name = *team_name;
    auto lock = context.conversation_writer_mutex;
    auto update = [dir, name, lock] { return update_conv_active_team(dir, name, lock.get()); };
    auto updated = co_await async::run_blocking(std::move(update));
    // The registry follows the file, so a failed write leaves both naming the old team.
    if (!updated) co_return tl::unexpected(execution_failed("write conv.json failed: " + updated.error().message()));
  }
  co_await (*teams)->set_active_team_name(session, *team_name);
  record_entry(context, "tool.team_switch.completed", *team_name, std::nullopt,
         nlohmann::json{{"new_team_name", *team_name}, {"old_team_name", optional_json(previous)}});
  co_return tool_result_ok("TeamSwitch", "Switched active team to `" + *team_name + "`",
                           nlohmann::json{{"previous_team_name", optional_json(previous)}, {"team_name", *team_name}});
}

// Tears a team down in stages: cancel its agents, remove the registry entry, mark its config as
// deleted, drop names and inboxes, then clear the active team in memory and on disk. A team
// missing from the registry is not an error, and the remaining stages still run for its name, so
// leftovers are cleared and a repeated call succeeds.
async::Task<ToolCallResult> TeamDeleteTool::call(nlohmann::json input, ToolExecutionContext context) const {
  std::optional<std::string> given = nonempty_string(input, "team_name");
  // An absent or empty name means the active team; only when there is none of those either does
  // the call fail.
  if (!given) given = context.active_team_name;
  if (!given) co_return tl::unexpected(execution_failed("TeamDelete requires team_name (no active team in this conversation)"));
  const std::string team_name = *given;
  if (auto error = validate_team_name(team_name)) {
    co_return tl::unexpected(execution_failed("invalid team_name: " + error->message()));
  }
  auto teams = require_team_registry(context);
  if (!teams) co_return tl::unexpected(execution_failed(teams.error().message()));
  const std::string session = context.conversation_id;
  record_entry(context, "tool.team_delete.entry", team_name, std::nullopt, nlohmann::json{{"team_name", team_name}});

  std::size_t tokens_cancelled = 0;
  // The count is of cancellation handles, not of teammates on record, so the two totals can
  // differ: three recorded teammates of which two have handles give tokens_cancelled 2 and
  // teammates_dismissed 3.
  if (auto cancellations = context.registries.teammate_cancellations) {
    auto handles = co_await cancellations->take_team(session, team_name);
    for (const auto& [agent_id, handle] : handles) cancellation::cancel_handle_with_reason(handle, cancellation::CancellationReason::UserCancelled);
    tokens_cancelled = handles.size();
  }
  // Gives the cancelled teammates a moment to wind down before their registrations go.
  if (tokens_cancelled > 0) co_await async::sleep_for(std::chrono::milliseconds(200));

  bool existed = false;
  std::size_t dismissed = 0;
  // The entry leaves the registry first, so new lookups miss it. Other holders of the handle may
  // still be using the record, which is why its mutex is taken before counting; the guard is
  // released at the end of this block.
  if (auto handle = co_await (*teams)->remove_team_entry(session, team_name)) {
    existed = true;
    auto guard = co_await (*handle)->mutex.lock();
    dismissed = (*handle)->record.teammates.size();
  }

  const std::optional<std::filesystem::path> conv_dir = context.conversation_dir;
  if (conv_dir) {
    auto dir = *conv_dir;
    // The return type is spelled out because the two returns, an error and an empty brace, give
    // the compiler nothing common to deduce. The deletion time is read when the work runs, after
    // the wait above.
    auto mark = [dir, team_name]() -> Status {
      auto done = runtime::agent::mark_team_config_deleted(dir, team_name, std::chrono::system_clock::now());
      if (!done) return fail(done.error().display());
      return {};
    };
    auto marked = co_await async::run_blocking(std::move(mark));
    if (!marked) {
      TLOG_WARN(kCreateLog, "[TeamDelete] mark teams/{}/config.json deleted failed: {}", team_name,
                marked.error().message());
    }
  }
  // Each registry is optional, and a missing one just skips its cleanup.
  if (auto names = context.registries.agent_names) co_await names->remove_team_names(session, team_name);
  if (auto inboxes = context.registries.teammate_inboxes) co_await inboxes->remove_team_inboxes(session, team_name);
  // Clears only when it still names this team: a switch in between keeps its choice.
  (void)co_await (*teams)->clear_active_team_if(session, team_name);
  if (conv_dir) {
    auto dir = *conv_dir;
    auto lock = context.conversation_writer_mutex;
    // The file gets the same conditional treatment as the registry, with the comparison made
    // against what conv.json holds at that moment.
    auto clear = [dir, team_name, lock] { return clear_conv_active_team_if(dir, team_name, lock.get()); };
    auto reset = co_await async::run_blocking(std::move(clear));
    if (!reset) TLOG_WARN(kCreateLog, "[TeamDelete] reset conv.json active_team_name failed: {}", reset.error().message());
  }
  record_entry(context, "tool.team_delete.completed", team_name, std::nullopt,
         nlohmann::json{{"team_existed", existed},
                        {"team_name", team_name},
                        {"teammates_dismissed", dismissed},
                        {"tokens_cancelled", tokens_cancelled}});
  // Both outcomes are successful results; team_existed tells them apart. The number of cancelled
  // tokens goes to telemetry only.
  std::string content = "Team `" + team_name + "` did not exist — TeamDelete is a noop.";
  if (existed) content = "Team `" + team_name + "` deleted; " + std::to_string(dismissed) + " teammate(s) dismissed.";
  co_return tool_result_ok("TeamDelete", content,
                           nlohmann::json{{"session_id", session},
                                          {"team_existed", existed},
                                          {"team_name", team_name},
                                          {"teammates_dismissed", dismissed}});
}

}  // namespace tarvo::runtime::tools::builtin::team
