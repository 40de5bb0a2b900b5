/*
 * Turns the ask outcomes of a tool round into final results in two passes over the same list. The
 * first pass keeps finished results and leaves a slot index wherever an ask stood, so the second
 * can rebuild the round in its original order. Between the passes the run is suspended, every slot
 * receives its resolution, and the run is resumed. The second pass reads those resolutions without
 * checking that they are set, so it must stay behind the waiting loop. Denials also feed the
 * engine's deny scopes, which are shared state keyed by run id and guarded by their own mutex.
 */
#include "runtime/chat/turn_permission_asks.h"

#include <algorithm>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/async/oneshot.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "runtime/events/runtime_event.h"
#include "runtime/permissions/pending_permission_request_store.h"
#include "runtime/tools/permission_result.h"

namespace tarvo::runtime::chat {
namespace {

constexpr const char* kLogTarget = "app_lib::runtime::chat::chat_turn_driver";
using nlohmann::json;
using permissions::PermissionResolution;
namespace res = permissions::resolution;

// One ask that waits for its answer. `rx` is set until the answer is taken and `resolution` only
// afterwards; `scope` is the ask's own path scope, used when a denial brings none.
struct PendingSlot {
  std::optional<permissions::PermissionResolutionReceiver> rx;
  std::string tool_call_id;
  std::string tool_name;
  tools::RuntimeToolCall call;
  std::optional<std::string> scope;
  std::optional<PermissionResolution> resolution;
};

// Converts by number, so both enums must give the same meaning the same value; reordering one of
// them would silently change the announced destination.
std::optional<events::PermissionDestination> event_destination(std::optional<permissions::RuleSource> source) {
  if (!source) return std::nullopt;
  return static_cast<events::PermissionDestination>(static_cast<std::uint8_t>(*source));
}

// Called for denials and cancellations only; an approval goes straight to the replay.
void record_resolution(const HumanWaitContext& ctx, const PendingSlot& slot, const char* resolution) {
  emit_turn_diagnostic(
      "permission.resolve.completed", ctx.run_context.conversation_id, ctx.run_context.run_id, true,
      std::nullopt,
      json{{"toolCallId", slot.tool_call_id}, {"toolName", slot.tool_name}, {"resolution", resolution}});
}

}  // namespace

std::optional<std::pair<std::string, permissions::PathAccessOp>> parse_run_local_deny_scope(
    const std::string& scope) {
  // Splits at the first colon, so later colons stay in the path: "pathwrite:C:/a" gives the prefix
  // "pathwrite" and the path "C:/a".
  const auto colon = scope.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string prefix = scope.substr(0, colon);
  std::string path = scope.substr(colon + 1);
  if (unicode::trim(path).empty()) return std::nullopt;
  if (prefix == "path") return std::pair{std::move(path), permissions::PathAccessOp::Read};
  if (prefix == "pathwrite") return std::pair{std::move(path), permissions::PathAccessOp::Write};
  if (prefix == "pathdelete") return std::pair{std::move(path), permissions::PathAccessOp::Delete};
  return std::nullopt;
}

void add_run_local_path_deny(query_engine::QueryEngine& engine, const std::string& run_id, const std::string& scope) {
  auto parsed = parse_run_local_deny_scope(scope);
  if (!parsed) {
    TLOG_WARN(kLogTarget, "[query_engine] skip malformed run-local path deny scope={}", scope);
    return;
  }
  // Held from the lookup to the append, so that two equal denials arriving together cannot both
  // pass the duplicate check.
  std::lock_guard lock(engine.deny_scopes->mutex);
  // Creates an empty list at the run's first denial.
  auto& list = engine.deny_scopes->scopes[run_id];
  // Path and operation must both match: "path:/a" and "pathwrite:/a" stay two entries, while a
  // second "path:/a" adds nothing.
  for (const auto& grant : list)
    if (grant.pattern == parsed->first && grant.op == parsed->second) return;
  list.push_back(permissions::PathGrant{std::move(parsed->first), false, parsed->second});
}

async::Task<Result<std::vector<RoundToolResult>>> resolve_permission_asks(
    std::vector<RoundToolResult> outcomes, HumanWaitContext ctx) {
  const auto is_ask = [](const RoundToolResult& r) {
    const auto* executed = std::get_if<query_engine::ToolCallOutcome>(&r);
    return executed && std::holds_alternative<query_engine::outcome::AskRequired>(*executed);
  };
  // A round without asks returns unchanged here, before the control plane is looked at, so a
  // missing plane is an error only when something has to be asked.
  if (std::none_of(outcomes.begin(), outcomes.end(), is_ask)) co_return outcomes;
  const auto plane = ctx.driver->permission_control_plane;
  // Each entry is the round's result, or the index of a slot that waits for the user.
  std::vector<std::variant<RoundToolResult, std::size_t>> working;
  // `working` refers to slots by index because this vector may reallocate as it grows. The results
  // [done, ask A, done, ask B] become [done, 0, done, 1].
  std::vector<PendingSlot> slots;
  for (auto& result : outcomes) {
    auto* executed = std::get_if<query_engine::ToolCallOutcome>(&result);
    auto* ask = executed ? std::get_if<query_engine::outcome::AskRequired>(executed) : nullptr;
    if (!ask) {
      working.emplace_back(std::move(result));
      continue;
    }
    if (!plane) co_return fail(kPermissionPlaneRequired);
    tools::RuntimeToolCall call{ask->tool_call_id, ask->tool_name, std::nullopt, ask->input};
    permissions::PendingPermissionRequest request;
    request.tool_call_id = ask->tool_call_id;
    request.conversation_id = ctx.run_context.conversation_id;
    request.run_id = ctx.run_context.run_id;
    request.tool_name = ask->tool_name;
    request.capability_scopes = ask->capability_keys;
    request.message = ask->ask.message;
    request.suggestions = ask->ask.suggestions;
    request.remember_options = ask->ask.remember_options;
    request.tool_call = call;
    request.path_auth_scope = ask->ask.path_auth_scope;
    request.default_destination = ask->ask.default_destination;
    request.mode = ctx.run_context.mode;
    // Registration comes before the announcement, so whoever reacts to the event finds a pending
    // record to resolve.
    auto rx = plane->insert_pending_permission_request(std::move(request));
    if (!rx) co_return tl::unexpected(rx.error());

    events::event::PermissionAsk announced;
    announced.tool_call_id = ask->tool_call_id;
    announced.tool_name = ask->tool_name;
    announced.message = ask->ask.message;
    announced.suggestions = ask->ask.suggestions;
    for (auto source : ask->ask.remember_options)
      announced.remember_options.push_back(*event_destination(source));
    announced.default_destination = event_destination(ask->ask.default_destination);
    announced.mode = ctx.run_context.mode;
    announced.granted_directory = tools::path_scope_directory(ask->ask.path_auth_scope);
    if (auto st = co_await emit_turn_event(ctx, std::move(announced)); !st)
      co_return tl::unexpected(st.error());

    slots.push_back(PendingSlot{std::move(*rx), ask->tool_call_id, ask->tool_name, std::move(call),
                                ask->ask.path_auth_scope, std::nullopt});
    working.emplace_back(slots.size() - 1);
  }

  // The stage can name one call only, so the first ask in round order stands for all that wait.
  // `slots` cannot be empty here, since the round held at least one ask.
  if (ctx.tracker) {
    events::TurnStage waiting = events::turn_stage::WaitingPermission{slots.front().tool_name, slots.front().tool_call_id};
    co_await transition_turn_stage(*ctx.tracker, std::move(waiting));
  }
  co_await suspend_run_for_interaction(ctx);

  // Every answer is collected before the run resumes, so no approved call is replayed while a
  // later ask is still open.
  for (auto& slot : slots) {
    const std::string id = slot.tool_call_id;
    // Captures the plane and the id by value, so it depends on neither the slot nor the loop
    // variable. It cancels through the plane, so that the registered record is resolved too.
    auto on_cancelled = [plane, id] {
      (void)plane->resolve_pending_permission_record(id, res::Cancel{kPermissionCancelledText});
    };
    // A channel closed without an answer counts as a Cancel with its own text, which leaves the
    // second pass only approve, deny and cancel to handle.
    auto closed = [] { return PermissionResolution(res::Cancel{kPermissionClosedText}); };
    slot.resolution = co_await await_human_answer<PermissionResolution>(&*slot.rx, ctx.run_context.cancel,
                                                                        on_cancelled, closed);
    slot.rx.reset();
  }
  // Must precede the replays, which run tools and belong to an active run. A failure here ends the
  // step before any call is replayed or refused.
  if (auto st = co_await resume_run_after_interaction(ctx); !st) co_return tl::unexpected(st.error());

  std::vector<RoundToolResult> final_list;
  for (auto& entry : working) {
    if (auto* kept = std::get_if<RoundToolResult>(&entry)) {
      final_list.push_back(std::move(*kept));
      continue;
    }
    PendingSlot& slot = slots[std::get<std::size_t>(entry)];
    if (auto* approve = std::get_if<res::Approve>(&*slot.resolution)) {
      tools::RuntimeToolCall call = slot.call;
      // Input edited by the user replaces the recorded input; without an edit the call runs as
      // first asked.
      if (approve->updated_input) call.input = *approve->updated_input;
      // Named: g++ 12 destroys a converted temporary of a co_await expression twice.
      std::optional<tools::PermissionResult> granted = tools::PermissionAllow{
          approve->updated_input, tools::PermissionReason::other(tools::kResolvedPendingPermission)};
      auto replayed =
          co_await query_engine::execute_tool_call(ctx.engine, ctx.run_context, std::move(call), std::move(granted));
      // A failed replay ends the whole step, and the results gathered so far are not returned.
      if (!replayed) co_return fail("failed to replay approved tool call: " + replayed.error().message());
      // The user's note on an approval is attached to a completed outcome only; with other
      // outcomes it is dropped.
      if (auto* done = std::get_if<query_engine::outcome::Completed>(&*replayed); done && approve->message)
        done->context_modifier_message =
            tools::ContextModifierMessage{"user", *approve->message, std::nullopt};
      final_list.emplace_back(std::move(*replayed));
      continue;
    }
    std::string text;
    if (auto* deny = std::get_if<res::Deny>(&*slot.resolution)) {
      // A scope sent with the denial wins over the ask's own: "pathdelete:/a" replaces "path:/a".
      // The entry is added during this pass, so it is already listed when later slots are
      // replayed.
      const std::optional<std::string> scope = deny->deny_scope ? deny->deny_scope : slot.scope;
      if (scope && ctx.engine) add_run_local_path_deny(*ctx.engine, ctx.run_context.run_id, *scope);
      record_resolution(ctx, slot, "deny");
      text = deny->message;
    } else {
      record_resolution(ctx, slot, "cancel");
      text = std::get<res::Cancel>(*slot.resolution).message;
    }
    auto refused = co_await refused_call_result(ctx, slot.tool_call_id, slot.tool_name, std::move(text));
    if (!refused) co_return tl::unexpected(refused.error());
    final_list.emplace_back(std::move(*refused));
  }
  co_return final_list;
}

}  // namespace tarvo::runtime::chat
