#include "runtime/events/event_projection.h"

#include <chrono>
#include <cmath>
#include <type_traits>
#include <utility>

#include "common/json_record.h"
#include "runtime/events/subagent_envelope.h"

namespace tarvo::runtime {
namespace {

using nlohmann::json;

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }
json value_or_null(const std::optional<json>& value) { return value ? *value : json(nullptr); }

// The payload under construction: keys land in ascending order whatever order they are set in.
class Payload {
 public:
  Payload() : value_(json::object()), object_(value_.get_ref<json::object_t&>()) {}
  Payload& set(const char* key, json value) {
    object_.insert_or_assign(std::string(key), std::move(value));
    return *this;
  }
  // "conversationId" and "runId" from the envelope.
  Payload& common(const RuntimeEventEnvelope& e) {
    set("conversationId", e.conversation_id);
    return set("runId", e.run_id);
  }
  json take() { return std::move(value_); }

 private:
  json value_;
  json::object_t& object_;
};

class Projector {
 public:
  Projector(const RuntimeEventEnvelope& envelope, const UtcTime* now) : e_(envelope), now_(now) {}

  std::optional<ProjectedUiEvent> operator()(const event::RunStarted&) const { return std::nullopt; }
  std::optional<ProjectedUiEvent> operator()(const event::TurnStarted&) const { return std::nullopt; }
  std::optional<ProjectedUiEvent> operator()(const event::PermissionRequestsOrphaned&) const {
    return std::nullopt;
  }
  std::optional<ProjectedUiEvent> operator()(const event::RunCancelled&) const { return std::nullopt; }

  std::optional<ProjectedUiEvent> operator()(const event::TextDelta& ev) const {
    Payload p;
    p.common(e_).set("delta", ev.delta);
    return out("streaming:delta", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::ThinkingDelta& ev) const {
    Payload p;
    p.common(e_).set("delta", ev.delta);
    return out("streaming:thinking-delta", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::StreamDone&) const {
    Payload p;
    p.common(e_);
    return out("streaming:done", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::StreamRetryReset& ev) const {
    Payload p;
    p.common(e_).set("reason", std::string(stream_reset_reason_text(ev.reason)));
    return out("streaming:retry-reset", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::StreamNotice& ev) const {
    Payload p;
    p.common(e_)
        .set("level", ev.level)
        .set("code", text_or_null(ev.code))
        .set("message", ev.message)
        .set("fromRoute", value_or_null(ev.from_route))
        .set("toRoute", value_or_null(ev.to_route));
    return out("streaming:notice", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::StreamError& ev) const {
    Payload p;
    p.common(e_)
        .set("error", ev.error)
        .set("rawError", text_or_null(ev.raw_error))
        .set("code", text_or_null(ev.code))
        .set("retryable", ev.retryable ? json(*ev.retryable) : json(nullptr))
        .set("handling", text_or_null(ev.handling))
        .set("requestPhase", text_or_null(ev.request_phase))
        .set("currentRoute", value_or_null(ev.current_route))
        .set("alternatives", ev.alternatives ? json(*ev.alternatives) : json(nullptr));
    return out("streaming:error", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::ToolExecuting& ev) const {
    Payload p;
    p.common(e_).set("toolId", ev.tool_call_id).set("toolName", ev.tool_name).set("input", ev.input);
    return out("tool:executing", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::ToolCompleted& ev) const {
    Payload result;
    result.set("toolCallId", ev.tool_call_id)
        .set("name", ev.tool_name)
        .set("content", ev.content)
        .set("isError", ev.is_error)
        .set("durationMs", ev.duration_ms ? json(*ev.duration_ms) : json(nullptr));
    Payload p;
    p.common(e_)
        .set("id", ev.message_id)
        .set("role", "tool")
        .set("createdAt", created_at())
        .set("content", json::object())
        .set("toolResult", result.take())
        .set("success", !ev.is_error);
    return out("tool:completed", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::ToolProgress& ev) const {
    Payload p;
    p.common(e_)
        .set("toolId", ev.tool_call_id)
        .set("stdoutTail", ev.stdout_tail)
        .set("totalBytes", ev.total_bytes);
    return out("tool:progress", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::PermissionAsk& ev) const {
    json remember = json::array();
    for (auto d : ev.remember_options) remember.push_back(std::string(permission_destination_text(d)));
    Payload p;
    p.common(e_)
        .set("toolCallId", ev.tool_call_id)
        .set("toolName", ev.tool_name)
        .set("message", ev.message)
        .set("suggestions", ev.suggestions)
        .set("mode", std::string(permission_mode_text(ev.mode)))
        .set("rememberOptions", std::move(remember))
        .set("defaultDestination",
             ev.default_destination ? json(std::string(permission_destination_text(*ev.default_destination)))
                                    : json(nullptr));
    return out("permission:ask", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::PermissionResolved& ev) const {
    Payload p;
    p.common(e_).set("toolCallId", ev.tool_call_id);
    return out("permission:resolved", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::InteractionRequired& ev) const {
    Payload p;
    p.common(e_)
        .set("interactionId", ev.interaction_id)
        .set("toolCallId", ev.tool_call_id)
        .set("toolName", ev.tool_name)
        .set("kind", interaction_kind_ask_user_question())
        .set("payload", ev.payload);
    return out("interaction:required", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::InteractionResolved& ev) const {
    Payload p;
    p.common(e_).set("interactionId", ev.interaction_id);
    return out("interaction:resolved", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::AgentIdle& ev) const {
    Payload p;
    p.common(e_).set("agentId", ev.agent_id).set("scope", ev.is_child ? "child" : "primary");
    return out("agent:idle", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::LeadHasPendingMessages& ev) const {
    Payload p;
    p.common(e_).set("agentId", ev.agent_id);
    return out("lead:has-pending-messages", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::TaskStatusChanged& ev) const {
    Payload p;
    p.common(e_)
        .set("taskId", ev.task_id)
        .set("status", ev.status)
        .set("subject", ev.subject)
        .set("activeForm", text_or_null(ev.active_form))
        .set("owner", text_or_null(ev.owner));
    return out("task:status-changed", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::StopPreventedContinuation& ev) const {
    Payload p;
    p.common(e_).set("reason", text_or_null(ev.reason));
    return out("stop:prevented-continuation", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::MessagePersisted& ev) const {
    json wrapped = json::object();
    wrapped["content"] = ev.content;
    json projected = project_subagent_envelope(std::move(wrapped));
    Payload p;
    p.common(e_)
        .set("messageId", ev.message_id)
        .set("id", ev.message_id)
        .set("role", ev.role)
        .set("content", std::move(projected["content"]))
        .set("createdAt", created_at());
    if (ev.client_message_id) p.set("clientMessageId", *ev.client_message_id);
    if (ev.tool_calls) p.set("toolCalls", *ev.tool_calls);
    if (ev.error) p.set("error", json(tarvo::encode(*ev.error)));
    return out("message:updated", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::ConversationTitleUpdated& ev) const {
    Payload p;
    p.set("conversationId", e_.conversation_id).set("title", ev.title);
    return out("conversation:title-updated", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::PendingSnapshot& ev) const {
    Payload p;
    p.set("sessionId", e_.conversation_id).set("items", serialize_PendingItems(ev.items));
    return out("pending:snapshot", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::PendingQueued& ev) const {
    Payload p;
    p.set("sessionId", e_.conversation_id).set("item", serialize_PendingItem(ev.item));
    return out("pending:queued", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::PendingDrained& ev) const {
    Payload p;
    p.set("sessionId", e_.conversation_id).set("drainedIds", ev.drained_ids);
    return out("pending:drained", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::PendingRemoved& ev) const {
    Payload p;
    p.set("sessionId", e_.conversation_id).set("itemId", ev.item_id);
    return out("pending:removed", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::TurnCompleted& ev) const {
    Payload p;
    p.common(e_)
        .set("totalInputTokens", ev.total_input_tokens)
        .set("totalOutputTokens", ev.total_output_tokens)
        .set("totalCacheCreationInputTokens", ev.total_cache_creation_input_tokens)
        .set("totalCacheReadInputTokens", ev.total_cache_read_input_tokens)
        .set("totalCostUsd", ev.total_cost_usd && std::isfinite(*ev.total_cost_usd) ? json(*ev.total_cost_usd)
                                                                                    : json(nullptr))
        .set("permissionDenialCount", ev.permission_denial_count);
    std::visit(
        [&](const auto& outcome) {
          using O = std::decay_t<decltype(outcome)>;
          if constexpr (std::is_same_v<O, turn_outcome::Success>) {
            p.set("outcome", "Success");
          } else if constexpr (std::is_same_v<O, turn_outcome::Cancelled>) {
            p.set("outcome", "Cancelled");
          } else if constexpr (std::is_same_v<O, turn_outcome::MaxIterationsReached>) {
            p.set("outcome", "MaxIterationsReached").set("iterations", outcome.iterations);
          } else if constexpr (std::is_same_v<O, turn_outcome::BudgetExceeded>) {
            p.set("outcome", "BudgetExceeded").set("reason", outcome.reason);
          } else {
            p.set("outcome", "ExecutionError").set("message", outcome.message);
          }
        },
        ev.outcome);
    return out("turn:completed", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::CompactCompleted& ev) const {
    Payload p;
    p.set("conversationId", ev.conversation_id)
        .set("runId", e_.run_id)
        .set("boundaryId", ev.boundary_id)
        .set("trigger", ev.trigger)
        .set("createdAt", ev.created_at)
        .set("tailMessageId", text_or_null(ev.tail_message_id))
        .set("preTokens", ev.pre_tokens)
        .set("postTokens", ev.post_tokens)
        .set("tokensSaved",
             ev.pre_tokens > ev.post_tokens ? ev.pre_tokens - ev.post_tokens : std::uint64_t{0})
        .set("messagesSummarized", ev.messages_summarized);
    return out("compact:completed", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::TurnStageChanged& ev) const {
    Payload p;
    p.common(e_).set("stage", serialize_TurnStage(ev.stage)).set("stageStartedAtMs", ev.stage_started_at_ms);
    return out("turn:stage", p);
  }
  std::optional<ProjectedUiEvent> operator()(const event::TurnHeartbeat& ev) const {
    Payload p;
    p.common(e_).set("stageElapsedMs", ev.stage_elapsed_ms).set("turnElapsedMs", ev.turn_elapsed_ms);
    return out("turn:heartbeat", p);
  }

 private:
  static std::optional<ProjectedUiEvent> out(const char* name, Payload& payload) {
    return ProjectedUiEvent{name, payload.take()};
  }
  std::string created_at() const {
    return format_rfc3339(now_ != nullptr ? *now_ : std::chrono::system_clock::now());
  }

  const RuntimeEventEnvelope& e_;
  const UtcTime* now_;
};

}  // namespace

std::optional<ProjectedUiEvent> project_runtime_event(const RuntimeEventEnvelope& envelope) {
  return std::visit(Projector(envelope, nullptr), envelope.event);
}

std::optional<ProjectedUiEvent> project_runtime_event(const RuntimeEventEnvelope& envelope, UtcTime now) {
  return std::visit(Projector(envelope, &now), envelope.event);
}

nlohmann::json interaction_kind_ask_user_question() { return "askUserQuestion"; }

}  // namespace tarvo::runtime
