/*
 * Turns a runtime event envelope into a named UI event by matching the event's C++ type against a
 * table of rows that is built once. A visitor picks the row for the envelope's event, and that row
 * fills a fresh payload: first the ids from the envelope, then its field writers from left to
 * right. The writers are small value types with one write(payload, event, context) shape, so a row
 * is a name, a key choice and a list of them. The table is only read once built, and the payload
 * belongs to the call. An event type has either a row or a place in kSilent, which the compiler
 * checks.
 */
#include "runtime/events/event_projection.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_record.h"
#include "runtime/events/subagent_envelope.h"

namespace tarvo::runtime::events {
namespace {

using nlohmann::json;

// The payload under construction: keys land in ascending order whatever order they are set in.
class Payload {
 public:
  Payload() : value_(json::object()), object_(value_.get_ref<json::object_t&>()) {}
  // A key set twice keeps the later value. The returned reference lets calls be chained.
  Payload& set(const char* key, json value) {
    object_.insert_or_assign(std::string(key), std::move(value));
    return *this;
  }
  // Has to be the last call on a Payload: the map leaves with the returned value, and a later set
  // would write into an object the caller now owns.
  json take() { return std::move(value_); }

 private:
  json value_;
  // Refers into the map that value_ owns, so value_ has to be declared first. A copied Payload
  // would still write into the map of the one it was copied from; pass it by reference.
  json::object_t& object_;
};

// What a projection reads besides the event: the envelope and the projection's time.
struct Context {
  // Both members point at data of the running project_runtime_event call, so a Context must not
  // outlive it. The finished payload holds copies and refers to neither.
  const RuntimeEventEnvelope& envelope;
  // Null means that no time was given; the clock is then read at the moment the field is written.
  const UtcTime* now;
  std::string created_at() const {
    return format_rfc3339(now != nullptr ? *now : std::chrono::system_clock::now());
  }
};

// The envelope's keys a payload carries.
enum class Keys {
  Run,           // "conversationId" and "runId"
  RunOnly,       // "runId" (the event names its conversation itself)
  Conversation,  // "conversationId"
  Session,       // "sessionId": the conversation id, under the pending queue's name
};

// Both overloads have to stand above Member::write: for a std::optional<std::string>,
// argument-dependent lookup searches only std and would not find them here.
template <class T>
json field_value(const T& value) {
  return json(value);
}
// More specialised than the overload above, so the compiler prefers it for an optional. An
// optional holding 0 or an empty text yields that value; only an empty one yields null.
template <class T>
json field_value(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// The event's member as it is (an absent optional is null).
template <class E, class M>
struct Member {
  const char* key;
  M E::*member;
  void write(Payload& p, const E& ev, const Context&) const { p.set(key, field_value(ev.*member)); }
};
// E is deduced from the pointer, so a member of an unrelated event placed in a row fails to
// compile when the row's write is called.
template <class E, class M>
Member<E, M> member(const char* key, M E::*ptr) {
  return {key, ptr};
}

// The member only when present, converted.
template <class E, class T, class Convert>
struct WhenPresent {
  const char* key;
  std::optional<T> E::*member;
  Convert convert;
  // An absent member leaves the key out altogether, where Member would write null. The test is for
  // presence, not content: a present but empty string still gets its key.
  void write(Payload& p, const E& ev, const Context&) const {
    if (const auto& v = ev.*member) p.set(key, convert(*v));
  }
};
template <class E, class T, class Convert>
WhenPresent<E, T, Convert> when_present(const char* key, std::optional<T> E::*ptr, Convert convert) {
  return {key, ptr, std::move(convert)};
}

// A value made from the event.
template <class F>
struct Computed {
  const char* key;
  // Sees the event alone, not the Context, so a value that needs the envelope or the projection's
  // time cannot be made here; CreatedAt exists for the latter.
  F make;
  template <class E>
  void write(Payload& p, const E& ev, const Context&) const {
    // Parentheses rather than braces: json{x} can wrap an x that is already json into a
    // one-element array.
    p.set(key, json(make(ev)));
  }
};
template <class F>
Computed<F> computed(const char* key, F make) {
  return {key, std::move(make)};
}

// The same value for every event of the kind.
struct Fixed {
  const char* key;
  // Stored as a bare pointer in a table that lasts as long as the process, so it must be a string
  // literal or other static text.
  const char* text;
  template <class E>
  void write(Payload& p, const E&, const Context&) const {
    p.set(key, text);
  }
};

// The projection's time.
struct CreatedAt {
  template <class E>
  void write(Payload& p, const E&, const Context& cx) const {
    p.set("createdAt", cx.created_at());
  }
};

// Keys that depend on the event's own shape.
template <class F>
struct Custom {
  // Works on the payload itself, so the number of keys it writes can differ from one event to the
  // next.
  F write_fields;
  template <class E>
  void write(Payload& p, const E& ev, const Context&) const {
    write_fields(p, ev);
  }
};
template <class F>
Custom<F> custom(F write_fields) {
  return {std::move(write_fields)};
}

// One row of the table. The writers have different types and are held by value in `fields`;
// `Event` is what HasRow and Projector compare to match a row with an event at compile time.
template <class E, class... Fields>
struct Projection {
  using Event = E;
  const char* name;
  Keys keys;
  std::tuple<Fields...> fields;

  ProjectedUiEvent project(const E& ev, const Context& cx) const {
    Payload p;
    const auto& e = cx.envelope;
    // These keys go in before the fields, so a field with the same key would replace the
    // envelope's value.
    switch (keys) {
      case Keys::Run:
        p.set("conversationId", e.conversation_id).set("runId", e.run_id);
        break;
      case Keys::RunOnly:
        p.set("runId", e.run_id);
        break;
      case Keys::Conversation:
        p.set("conversationId", e.conversation_id);
        break;
      case Keys::Session:
        p.set("sessionId", e.conversation_id);
        break;
    }
    // The comma fold calls write on the fields from left to right. A row without fields, such as
    // StreamDone's, folds to nothing and leaves just the envelope's keys.
    std::apply([&](const auto&... field) { (field.write(p, ev, cx), ...); }, fields);
    return ProjectedUiEvent{name, p.take()};
  }
};
// E has to be spelled out, as in projection<ev::StreamDone>(...), because it cannot be deduced
// from the arguments; the field types are.
template <class E, class... Fields>
Projection<E, Fields...> projection(const char* name, Keys keys, Fields... fields) {
  return {name, keys, std::tuple<Fields...>(std::move(fields)...)};
}

std::string destination_text(PermissionDestination d) { return std::string(permission_destination_text(d)); }

// One row per event kind with a UI form: the UI event's name, the envelope's keys and the event's fields.
auto make_projections() {
  namespace ev = event;
  // The order of the rows does not matter, since they are found by event type. Keep to one row per
  // type: with two, both would run and the later one's result would be kept.
  return std::tuple{
      projection<ev::TextDelta>("streaming:delta", Keys::Run, member("delta", &ev::TextDelta::delta)),
      projection<ev::ThinkingDelta>("streaming:thinking-delta", Keys::Run,
                                    member("delta", &ev::ThinkingDelta::delta)),
      projection<ev::StreamDone>("streaming:done", Keys::Run),
      projection<ev::StreamRetryReset>("streaming:retry-reset", Keys::Run,
                                       computed("reason",
                                                [](const ev::StreamRetryReset& e) {
                                                  return std::string(stream_reset_reason_text(e.reason));
                                                }),
                                       member("attempt", &ev::StreamRetryReset::attempt)),
      projection<ev::StreamNotice>(
          "streaming:notice", Keys::Run, member("level", &ev::StreamNotice::level),
          member("code", &ev::StreamNotice::code), member("message", &ev::StreamNotice::message),
          member("fromRoute", &ev::StreamNotice::from_route), member("toRoute", &ev::StreamNotice::to_route)),
      projection<ev::StreamError>(
          "streaming:error", Keys::Run, member("error", &ev::StreamError::error),
          member("rawError", &ev::StreamError::raw_error), member("code", &ev::StreamError::code),
          member("retryable", &ev::StreamError::retryable), member("handling", &ev::StreamError::handling),
          member("requestPhase", &ev::StreamError::request_phase),
          member("currentRoute", &ev::StreamError::current_route),
          member("alternatives", &ev::StreamError::alternatives)),
      projection<ev::ToolExecuting>(
          "tool:executing", Keys::Run, member("toolId", &ev::ToolExecuting::tool_call_id),
          member("toolName", &ev::ToolExecuting::tool_name), member("input", &ev::ToolExecuting::input)),
      projection<ev::ToolCompleted>(
          "tool:completed", Keys::Run, member("id", &ev::ToolCompleted::message_id), Fixed{"role", "tool"},
          CreatedAt{}, computed("content", [](const ev::ToolCompleted&) { return json::object(); }),
          computed("toolResult",
                   [](const ev::ToolCompleted& e) {
                     // The tool's text goes into this nested object, while the row's own "content"
                     // stays an empty object. The error flag appears twice, once inverted:
                     // is_error = true gives "isError": true here and "success": false beside
                     // "toolResult".
                     Payload result;
                     result.set("toolCallId", e.tool_call_id)
                         .set("name", e.tool_name)
                         .set("content", e.content)
                         .set("isError", e.is_error)
                         .set("durationMs", field_value(e.duration_ms));
                     return result.take();
                   }),
          computed("success", [](const ev::ToolCompleted& e) { return !e.is_error; })),
      projection<ev::ToolProgress>("tool:progress", Keys::Run,
                                   member("toolId", &ev::ToolProgress::tool_call_id),
                                   member("stdoutTail", &ev::ToolProgress::stdout_tail),
                                   member("totalBytes", &ev::ToolProgress::total_bytes)),
      projection<ev::PermissionAsk>(
          "permission:ask", Keys::Run, member("toolCallId", &ev::PermissionAsk::tool_call_id),
          member("toolName", &ev::PermissionAsk::tool_name), member("message", &ev::PermissionAsk::message),
          member("suggestions", &ev::PermissionAsk::suggestions),
          computed("mode",
                   [](const ev::PermissionAsk& e) { return std::string(permission_mode_text(e.mode)); }),
          computed("rememberOptions",
                   [](const ev::PermissionAsk& e) {
                     // Starting from an array rather than a default json makes an event without
                     // options yield [] instead of null.
                     json remember = json::array();
                     for (auto d : e.remember_options) remember.push_back(destination_text(d));
                     return remember;
                   }),
          computed("defaultDestination",
                   [](const ev::PermissionAsk& e) {
                     // Without a default destination the key is still written, as null;
                     // "grantedDirectory" below is left out instead when it has no value.
                     return e.default_destination ? json(destination_text(*e.default_destination))
                                                  : json(nullptr);
                   }),
          when_present("grantedDirectory", &ev::PermissionAsk::granted_directory,
                       [](const std::string& dir) { return json(dir); })),
      projection<ev::PermissionResolved>("permission:resolved", Keys::Run,
                                         member("toolCallId", &ev::PermissionResolved::tool_call_id)),
      projection<ev::InteractionRequired>(
          "interaction:required", Keys::Run,
          member("interactionId", &ev::InteractionRequired::interaction_id),
          member("toolCallId", &ev::InteractionRequired::tool_call_id),
          member("toolName", &ev::InteractionRequired::tool_name),
          computed("kind",
                   [](const ev::InteractionRequired&) { return interaction_kind_ask_user_question(); }),
          member("payload", &ev::InteractionRequired::payload)),
      projection<ev::InteractionResolved>("interaction:resolved", Keys::Run,
                                          member("interactionId", &ev::InteractionResolved::interaction_id)),
      projection<ev::AgentIdle>(
          "agent:idle", Keys::Run, member("agentId", &ev::AgentIdle::agent_id),
          computed("scope", [](const ev::AgentIdle& e) { return e.is_child ? "child" : "primary"; })),
      projection<ev::LeadHasPendingMessages>("lead:has-pending-messages", Keys::Run,
                                             member("agentId", &ev::LeadHasPendingMessages::agent_id)),
      projection<ev::TaskStatusChanged>("task:status-changed", Keys::Run,
                                        member("taskId", &ev::TaskStatusChanged::task_id),
                                        member("status", &ev::TaskStatusChanged::status),
                                        member("subject", &ev::TaskStatusChanged::subject),
                                        member("activeForm", &ev::TaskStatusChanged::active_form),
                                        member("owner", &ev::TaskStatusChanged::owner)),
      projection<ev::StopPreventedContinuation>("stop:prevented-continuation", Keys::Run,
                                                member("reason", &ev::StopPreventedContinuation::reason)),
      projection<ev::MessagePersisted>(
          "message:updated", Keys::Run, member("messageId", &ev::MessagePersisted::message_id),
          member("id", &ev::MessagePersisted::message_id), member("role", &ev::MessagePersisted::role),
          computed("content",
                   [](const ev::MessagePersisted& e) {
                     // project_subagent_envelope works on an object with a "content" key, so the
                     // bare content is wrapped for the call and taken out again afterwards. The
                     // lambda returns by value, so the moved content is in place before the
                     // temporary wrapper is gone.
                     json wrapped = json::object();
                     wrapped["content"] = e.content;
                     return std::move(project_subagent_envelope(std::move(wrapped))["content"]);
                   }),
          CreatedAt{},
          when_present("clientMessageId", &ev::MessagePersisted::client_message_id,
                       [](const std::string& id) { return json(id); }),
          when_present("toolCalls", &ev::MessagePersisted::tool_calls,
                       [](const std::vector<json>& calls) { return json(calls); }),
          when_present("error", &ev::MessagePersisted::error,
                       [](const storage::file_store::MessageError& e) { return json(tarvo::encode(e)); })),
      projection<ev::ConversationTitleUpdated>("conversation:title-updated", Keys::Conversation,
                                               member("title", &ev::ConversationTitleUpdated::title)),
      projection<ev::PendingSnapshot>(
          "pending:snapshot", Keys::Session,
          computed("items", [](const ev::PendingSnapshot& e) { return serialize_PendingItems(e.items); })),
      projection<ev::PendingQueued>(
          "pending:queued", Keys::Session,
          computed("item", [](const ev::PendingQueued& e) { return serialize_PendingItem(e.item); })),
      projection<ev::PendingDrained>("pending:drained", Keys::Session,
                                     member("drainedIds", &ev::PendingDrained::drained_ids)),
      projection<ev::PendingRemoved>("pending:removed", Keys::Session,
                                     member("itemId", &ev::PendingRemoved::item_id)),
      projection<ev::TurnCompleted>(
          "turn:completed", Keys::Run, member("totalInputTokens", &ev::TurnCompleted::total_input_tokens),
          member("totalOutputTokens", &ev::TurnCompleted::total_output_tokens),
          member("totalCacheCreationInputTokens", &ev::TurnCompleted::total_cache_creation_input_tokens),
          member("totalCacheReadInputTokens", &ev::TurnCompleted::total_cache_read_input_tokens),
          computed("totalCostUsd",
                   [](const ev::TurnCompleted& e) {
                     // JSON has no NaN or infinity, so such a cost becomes null, just like an
                     // absent one. A cost of 0.0 is present and finite and stays 0.0.
                     return e.total_cost_usd && std::isfinite(*e.total_cost_usd) ? json(*e.total_cost_usd)
                                                                                 : json(nullptr);
                   }),
          member("permissionDenialCount", &ev::TurnCompleted::permission_denial_count),
          custom([](Payload& p, const ev::TurnCompleted& e) {
            // The outcome is spread over the payload's top level: MaxIterationsReached with
            // iterations = 25 adds "outcome": "MaxIterationsReached" and "iterations": 25, whereas
            // Success adds "outcome" alone.
            std::visit(
                [&](const auto& outcome) {
                  using O = std::decay_t<decltype(outcome)>;
                  // The tests must be `if constexpr`: members such as `iterations` or `reason` are
                  // not shared by the alternatives, and a branch not taken is then not compiled
                  // for that type.
                  if constexpr (std::is_same_v<O, turn_outcome::Success>) {
                    p.set("outcome", "Success");
                  } else if constexpr (std::is_same_v<O, turn_outcome::Cancelled>) {
                    p.set("outcome", "Cancelled");
                  } else if constexpr (std::is_same_v<O, turn_outcome::MaxIterationsReached>) {
                    p.set("outcome", "MaxIterationsReached").set("iterations", outcome.iterations);
                  } else if constexpr (std::is_same_v<O, turn_outcome::BudgetExceeded>) {
                    p.set("outcome", "BudgetExceeded").set("reason", outcome.reason);
                  } else {
                    // Takes whatever alternative is not named above. A new one with a `message`
                    // would be reported as ExecutionError without a compile error, so give it its
                    // own branch.
                    p.set("outcome", "ExecutionError").set("message", outcome.message);
                  }
                },
                e.outcome);
          })),
      projection<ev::CompactCompleted>(
          "compact:completed", Keys::RunOnly,
          member("conversationId", &ev::CompactCompleted::conversation_id),
          member("boundaryId", &ev::CompactCompleted::boundary_id),
          member("trigger", &ev::CompactCompleted::trigger),
          member("createdAt", &ev::CompactCompleted::created_at),
          member("tailMessageId", &ev::CompactCompleted::tail_message_id),
          member("preTokens", &ev::CompactCompleted::pre_tokens),
          member("postTokens", &ev::CompactCompleted::post_tokens),
          computed("tokensSaved",
                   [](const ev::CompactCompleted& e) {
                     // Guards the subtraction against going below zero: 900 tokens before and 400
                     // after give 500, while 400 before and 900 after give 0 and not a huge
                     // wrapped number.
                     return e.pre_tokens > e.post_tokens ? e.pre_tokens - e.post_tokens : std::uint64_t{0};
                   }),
          member("messagesSummarized", &ev::CompactCompleted::messages_summarized)),
      projection<ev::TurnStageChanged>(
          "turn:stage", Keys::Run,
          computed("stage", [](const ev::TurnStageChanged& e) { return serialize_TurnStage(e.stage); }),
          member("stageStartedAtMs", &ev::TurnStageChanged::stage_started_at_ms)),
      projection<ev::TurnHeartbeat>("turn:heartbeat", Keys::Run,
                                    member("stageElapsedMs", &ev::TurnHeartbeat::stage_elapsed_ms),
                                    member("turnElapsedMs", &ev::TurnHeartbeat::turn_elapsed_ms)),
  };
}

const auto& projections() {
  // Built on the first call; the language makes that initialisation happen once even when threads
  // race for it. Afterwards the table is const, so concurrent projections share it without a lock.
  static const auto table = make_projections();
  return table;
}

// The events with no UI form.
template <class E>
constexpr bool kSilent =
    std::is_same_v<E, event::RunStarted> || std::is_same_v<E, event::TurnStarted> ||
    std::is_same_v<E, event::PermissionRequestsOrphaned> || std::is_same_v<E, event::RunCancelled>;

// Left undefined on purpose of the specialisation below: only a std::tuple of rows is accepted as
// a Table.
template <class E, class Table>
struct HasRow;
template <class E, class... Rows>
struct HasRow<E, std::tuple<Rows...>> : std::bool_constant<(std::is_same_v<E, typename Rows::Event> || ...)> {
};

// The visitor for the event variant: its call operator is instantiated for each alternative, so a
// mismatch between the variant and the table shows up at compile time.
struct Projector {
  Context cx;
  template <class E>
  std::optional<ProjectedUiEvent> operator()(const E& ev) const {
    using Table = std::decay_t<decltype(projections())>;
    // `!=` between two flags demands exactly one of them. A new event with neither a row nor a
    // kSilent entry gives false != false and stops the build, and so does a silent event that also
    // has a row.
    static_assert(HasRow<E, Table>::value != kSilent<E>, "each runtime event is either projected or silent");
    std::optional<ProjectedUiEvent> out;
    if constexpr (!kSilent<E>) {
      std::apply(
          [&](const auto&... row) {
            // A generic lambda of its own, so that `r` has one row's type and `if constexpr` can
            // drop the project call for rows of other events, which would not accept `ev`.
            auto project_if = [&](const auto& r) {
              if constexpr (std::is_same_v<E, typename std::decay_t<decltype(r)>::Event>)
                out = r.project(ev, cx);
            };
            (project_if(row), ...);
          },
          projections());
    }
    // Still empty for a silent event; callers have to check before using the result.
    return out;
  }
};

}  // namespace

std::optional<ProjectedUiEvent> project_runtime_event(const RuntimeEventEnvelope& envelope) {
  return std::visit(Projector{Context{envelope, nullptr}}, envelope.event);
}

std::optional<ProjectedUiEvent> project_runtime_event(const RuntimeEventEnvelope& envelope, UtcTime now) {
  // Taking the address of the by-value parameter is fine because the visit ends before this
  // function returns, and the payload keeps the formatted text, not the pointer.
  return std::visit(Projector{Context{envelope, &now}}, envelope.event);
}

nlohmann::json interaction_kind_ask_user_question() { return "askUserQuestion"; }

}  // namespace tarvo::runtime::events
