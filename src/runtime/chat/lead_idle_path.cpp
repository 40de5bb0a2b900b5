/*
 * Runs one coroutine in a fixed order: look up the team name, mark the lead idle, and, if messages
 * are pending, emit the event and then enqueue the lead. The identifiers are gathered once in a
 * small recorder, which stamps them on each diagnostic entry. Without a supervisor the coroutine
 * succeeds at once and records nothing.
 */
#include "runtime/chat/lead_idle_path.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "runtime/agent/team_registries.h"
#include "runtime/events/runtime_event.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;

struct Milestones {
  std::optional<std::filesystem::path> home;
  std::string conversation_id;
  std::string run_id;
  std::string agent_id;
  std::string team_name;

  void record(std::string_view event, std::optional<bool> ok, std::optional<json> payload) const {
    // Without a registered data home there is nowhere to write; the turn end itself carries on
    // unchanged.
    if (!home) return;
    auto entry = logging::telemetry::diagnostic_entry_new(event);
    entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), conversation_id);
    entry = logging::telemetry::diagnostic_entry_with_run_id(std::move(entry), run_id);
    entry = logging::telemetry::diagnostic_entry_with_agent_id(std::move(entry), agent_id);
    entry.team_name = team_name;
    entry.ok = ok;
    if (payload) entry = logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(*payload));
    logging::telemetry::record_diagnostic(*home, std::move(entry));
  }
};

}  // namespace

async::Task<Status> mark_lead_idle_at_turn_end(LeadIdleServices services, events::EventBus bus,
                                               std::string conversation_id, std::string run_id,
                                               agent::SessionAgentKey lead) {
  if (!services.supervisor) co_return Status{};
  Milestones milestones;
  milestones.home = storage::registered_data_home_dir_if_any();
  milestones.team_name = (co_await agent::get_active_team_name(services.teams, conversation_id)).value_or("");
  milestones.conversation_id = conversation_id;
  milestones.run_id = run_id;
  milestones.agent_id = lead.agent_id;

  milestones.record("turn.path_a.mark_idle.entry", std::nullopt, std::nullopt);
  // The answer decides the branch: false means no message is waiting, so neither an event nor a
  // wake-up follows.
  const bool pending = co_await services.supervisor->mark_idle(lead);
  if (!pending) {
    milestones.record("turn.path_a.mark_idle.no_pending", true, std::nullopt);
    co_return Status{};
  }
  milestones.record("turn.path_a.mark_idle.pending_true", true,
                    json{{"action", "emitting_lead_has_pending_messages"}});

  events::RuntimeEvent converted(events::event::LeadHasPendingMessages{lead.agent_id});
  events::RuntimeEventEnvelope envelope = events::build_runtime_event_envelope(conversation_id, run_id, std::move(converted));
  // The event goes out before the wake-up. If it fails, the coroutine returns here, so the lead is
  // not enqueued and the last milestone is missing from the trace.
  if (auto st = co_await events::emit_runtime_event(std::move(bus), std::move(envelope)); !st) co_return st;

  // A lost transition is not an error: false is recorded as ok and transition_won, and the status
  // is still success.
  const bool won = co_await services.supervisor->enqueue(milestones.team_name, lead);
  milestones.record("turn.path_a.wake_fn_fired", won, json{{"transition_won", won}});
  co_return Status{};
}

}  // namespace tarvo::runtime::chat
