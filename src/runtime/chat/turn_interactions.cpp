#include "runtime/chat/turn_interactions.h"

#include <algorithm>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/async/oneshot.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "plugin/skill/identity.h"
#include "runtime/events/runtime_event.h"
#include "runtime/run/interaction_control_plane.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;

void record_resolution(const HumanWaitContext& ctx, const std::string& interaction_id,
                       const std::string& tool_call_id, const std::string& tool_name,
                       const char* resolution) {
  emit_turn_diagnostic("interaction.resolve.completed", ctx.run_context.conversation_id,
                       ctx.run_context.run_id, true, std::nullopt,
                       json{{"interactionId", interaction_id},
                            {"toolCallId", tool_call_id},
                            {"toolName", tool_name},
                            {"resolution", resolution}});
}

// One interaction from registration to its replayed or refused result.
async::Task<Result<query_engine::ToolCallOutcome>> ask_user(HumanWaitContext ctx, query_engine::outcome::InteractionRequired asked) {
  const auto plane = ctx.driver->interaction_control_plane;
  if (!plane) co_return fail(kInteractionPlaneRequired);
  const tools::PendingUserInteraction question =
      asked.interaction ? *asked.interaction : tools::PendingUserInteraction{};
  run::InteractionRequest request{question.interaction_id, ctx.run_context.conversation_id,
                             ctx.run_context.run_id,  asked.tool_call_id,
                             asked.tool_name,         question.kind,
                             question.payload};
  auto rx = plane->register_pending_interaction(std::move(request));
  if (!rx) co_return tl::unexpected(rx.error());

  events::event::InteractionRequired required{question.interaction_id, asked.tool_call_id, asked.tool_name,
                                      question.payload};
  if (auto st = co_await emit_turn_event(ctx, std::move(required)); !st) co_return tl::unexpected(st.error());
  events::TurnStage waiting = events::turn_stage::WaitingInteraction{kAskUserQuestionKind, question.interaction_id};
  co_await emit_turn_stage_oneshot(ctx.driver->bus, ctx.run_context.conversation_id, ctx.run_context.run_id,
                                   std::move(waiting));
  co_await suspend_run_for_interaction(ctx);

  const std::string id = question.interaction_id;
  auto on_cancelled = [plane, id] {
    (void)plane->resolve_pending_interaction(id, run::interaction_answer::Cancel{kInteractionCancelledText});
  };
  auto closed = [] { return run::InteractionAnswer(run::interaction_answer::Cancel{kInteractionClosedText}); };
  run::InteractionAnswer answer =
      co_await await_human_answer<run::InteractionAnswer>(&*rx, ctx.run_context.cancel, on_cancelled, closed);
  if (auto st = co_await resume_run_after_interaction(ctx); !st) co_return tl::unexpected(st.error());

  if (auto* cancelled = std::get_if<run::interaction_answer::Cancel>(&answer)) {
    record_resolution(ctx, id, asked.tool_call_id, asked.tool_name, "cancel");
    co_return co_await refused_call_result(ctx, asked.tool_call_id, asked.tool_name, cancelled->reason);
  }
  record_resolution(ctx, id, asked.tool_call_id, asked.tool_name, "submit");
  // Named: g++ 12 destroys a temporary of a co_await expression twice.
  events::event::InteractionResolved resolved{id};
  if (auto st = co_await emit_turn_event(ctx, std::move(resolved)); !st) co_return tl::unexpected(st.error());
  // The call the interaction carries, else the one that raised it.
  tools::RuntimeToolCall call =
      question.tool_call
          ? *question.tool_call
          : tools::RuntimeToolCall{asked.tool_call_id, asked.tool_name, std::nullopt, asked.input};
  // Named: g++ 12 destroys a converted temporary of a co_await expression twice.
  std::optional<tools::PermissionResult> replay =
      tools::PermissionAllow{std::nullopt, tools::PermissionReason::other(kResolvedPendingInteraction)};
  std::optional<json> submitted = std::get<run::interaction_answer::Submit>(answer).value;
  auto replayed = co_await query_engine::execute_tool_call(ctx.engine, ctx.run_context, std::move(call), std::move(replay),
                                             std::move(submitted));
  if (!replayed) co_return fail("failed to replay interaction tool call: " + replayed.error().message());
  co_return std::move(*replayed);
}

}  // namespace

async::Task<Result<std::vector<RoundToolResult>>> resolve_interactions(std::vector<RoundToolResult> outcomes,
                                                                       HumanWaitContext ctx) {
  std::vector<RoundToolResult> final_list;
  final_list.reserve(outcomes.size());
  for (auto& result : outcomes) {
    auto* executed = std::get_if<query_engine::ToolCallOutcome>(&result);
    auto* asked = executed ? std::get_if<query_engine::outcome::InteractionRequired>(executed) : nullptr;
    if (!asked) {
      final_list.push_back(std::move(result));
      continue;
    }
    auto answered = co_await ask_user(ctx, std::move(*asked));
    if (!answered) co_return tl::unexpected(answered.error());
    final_list.emplace_back(std::move(*answered));
  }
  co_return final_list;
}

std::set<std::string> loaded_skill_dirs(const std::vector<RoundToolResult>& outcomes,
                                        const std::vector<llm::ToolCall>& calls) {
  std::set<std::string> succeeded;
  for (const auto& result : outcomes) {
    const auto* executed = std::get_if<query_engine::ToolCallOutcome>(&result);
    const auto* done = executed ? std::get_if<query_engine::outcome::Completed>(executed) : nullptr;
    if (done && !done->result.is_error && done->tool_name == "Skill") succeeded.insert(done->tool_call_id);
  }
  std::set<std::string> loaded;
  for (const auto& call : calls) {
    if (call.name != "Skill" || !succeeded.contains(call.id) || !call.arguments.is_object()) continue;
    const auto it = call.arguments.find("skill_id");
    if (it == call.arguments.end() || !it->is_string()) continue;
    const std::string raw = it->get<std::string>();
    const std::string id(unicode::trim(raw));
    if (id.empty()) continue;
    if (auto folder = plugin::skill::canonicalize_skill_dir(id)) loaded.insert(std::move(*folder));
  }
  return loaded;
}

void drop_loaded_skills(std::vector<std::string>& unloaded, const std::set<std::string>& loaded) {
  std::erase_if(unloaded, [&](const std::string& id) { return loaded.contains(id); });
}

bool round_failed_write(const std::vector<RoundToolResult>& outcomes,
                        const std::set<std::string>& write_intent_ids) {
  if (write_intent_ids.empty()) return false;
  for (const auto& result : outcomes) {
    if (const auto* synthetic = std::get_if<SyntheticToolCompletion>(&result)) {
      // Refused by the round itself: a blocked call.
      if (write_intent_ids.contains(synthetic->tool_call_id)) return true;
      continue;
    }
    const auto& executed = std::get<query_engine::ToolCallOutcome>(result);
    if (const auto* done = std::get_if<query_engine::outcome::Completed>(&executed)) {
      if (done->result.is_error && write_intent_ids.contains(done->tool_call_id)) return true;
    } else if (const auto* ask = std::get_if<query_engine::outcome::AskRequired>(&executed)) {
      if (write_intent_ids.contains(ask->tool_call_id)) return true;
    }
  }
  return false;
}

}  // namespace tarvo::runtime::chat
