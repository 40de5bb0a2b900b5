/*
 * Cancels a single teammate by name. The name is resolved to an agent id, the id to a cancellation
 * handle, and the handle is cancelled; both lookups are scoped by the conversation and its active
 * team. Bad input or a missing registry is an error, but an agent or handle that cannot be found
 * is a successful result with "stopped" false, so asking twice does no harm. Each of these
 * outcomes after the input check, apart from a missing registry, leaves its own telemetry entry.
 */
#include "runtime/tools/builtin/team/teammate_stop.h"

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "runtime/agent/cancellation_registry.h"
#include "runtime/agent/name_registry.h"
#include "runtime/cancellation/cancellation.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

// The agent id is optional because it is unknown until the name has been resolved. Without a
// registered data home the entry is built but not stored.
void record_entry(const ToolExecutionContext& context, std::string_view event, std::optional<std::string> agent_id,
                  nlohmann::json payload) {
  auto entry = logging::telemetry::diagnostic_entry_new(event);
  entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), context.conversation_id);
  entry = logging::telemetry::diagnostic_entry_with_run_id(std::move(entry), context.run_id);
  entry = logging::telemetry::diagnostic_entry_with_tool_call_id(std::move(entry), context.tool_call_id);
  if (agent_id) entry = logging::telemetry::diagnostic_entry_with_agent_id(std::move(entry), *agent_id);
  entry = logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(payload));
  if (auto home = storage::registered_data_home_dir_if_any()) logging::telemetry::record_diagnostic(*home, std::move(entry));
}

}  // namespace

async::Task<ToolCallResult> TeammateStopTool::call(nlohmann::json input, ToolExecutionContext context) const {
  // The conditional avoids searching a non-object. The checks below run left to right, so the
  // string is read only once its type is known.
  auto it = input.is_object() ? input.find("agent_name") : input.end();
  if (!input.is_object() || it == input.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    co_return tl::unexpected(execution_failed("missing required string field `agent_name`"));
  // Not trimmed: the name is looked up exactly as given.
  const std::string name = it->get<std::string>();
  record_entry(context, "tool.teammate_stop.entry", std::nullopt, nlohmann::json{{"agent_name", name}});

  // Both registries are checked before either is used, so incomplete wiring is reported as an
  // error and cannot be mistaken for an agent that has already stopped.
  auto names = context.registries.agent_names;
  if (!names) co_return tl::unexpected(execution_failed("agent_names registry not configured — TeammateStop requires LTR wiring"));
  auto cancellations = context.registries.teammate_cancellations;
  if (!cancellations) {
    co_return tl::unexpected(execution_failed("cancellation_registry not configured — TeammateStop requires LTR wiring"));
  }
  // With no active team the lookups go ahead under an empty team name instead of failing here.
  const std::string team = context.active_team_name.value_or("");
  auto agent_id = co_await names->resolve_agent_id_by_name(context.conversation_id, team, name);
  if (!agent_id) {
    record_entry(context, "tool.teammate_stop.not_found", std::nullopt,
                 nlohmann::json{{"agent_name", name}, {"reason", "not_found"}});
    co_return tool_result_ok("TeammateStop",
                             "no agent named `" + name + "` in this session — assuming already stopped (noop)",
                             nlohmann::json{{"agent_name", name}, {"reason", "not_found"}, {"stopped", false}});
  }
  // A name can resolve while no handle is registered for its id. That case gets its own reason,
  // "no_cancel_token", so the caller can tell it from an unknown name.
  auto handle = co_await cancellations->get_handle(context.conversation_id, team, *agent_id);
  if (!handle) {
    record_entry(context, "tool.teammate_stop.no_cancel_token", *agent_id,
                 nlohmann::json{{"agent_name", name}, {"reason", "no_cancel_token"}});
    co_return tool_result_ok("TeammateStop",
                             "agent `" + name + "` resolved but has no cancellation token registered — noop",
                             nlohmann::json{{"agent_name", name}, {"reason", "no_cancel_token"}, {"stopped", false}});
  }
  // Only signals the cancellation. The call does not wait for the teammate to finish, and it does
  // not itself remove the name, the handle or the team's record of the agent; "stopped" true
  // therefore means that cancellation was requested.
  cancellation::cancel_handle_with_reason(*handle, cancellation::CancellationReason::UserCancelled);
  record_entry(context, "tool.teammate_stop.cancelled", *agent_id, nlohmann::json{{"agent_name", name}});
  co_return tool_result_ok("TeammateStop", "Teammate `" + name + "` cancelled",
                           nlohmann::json{{"agent_id", *agent_id}, {"agent_name", name}, {"stopped", true}});
}

}  // namespace tarvo::runtime::tools::builtin::team
