/*
 * Checks how runtime events are turned into the named JSON payloads meant for the user interface.
 * A table pairs events with the exact name and text expected; one test projects each row and
 * another checks that the table's names match a fixed list. The projection takes an envelope and,
 * optionally, a clock value, and returns an empty result for events that have no UI form. The
 * remaining tests cover what the table does not: enum values it leaves out, which identifying keys
 * a payload carries, the default clock, and that the input is left alone.
 */
#include "runtime/events/event_projection.h"

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/time_text.h"

namespace tarvo::runtime {
namespace {

using nlohmann::json;
namespace fs = storage::file_store;

// A constant clock makes createdAt predictable. The fraction ends in a zero on purpose: the
// expected text is ".120", so a formatter that trims trailing zeros would fail. Dereferencing the
// parse result unchecked is fine only because the literal is well formed.
UtcTime fixed_now() { return *parse_rfc3339("2024-05-06T07:08:09.120+00:00"); }

// Sets just three fields and leaves the rest at their defaults, so the matching JSON also pins
// what those defaults are, such as origin "app" and permission mode "default". A change to a
// default in PendingItem shows up in the pending rows of the table.
events::PendingItem minimal_item() {
  events::PendingItem item;
  item.id = "p1";
  item.text = "hi";
  item.received_at = "2024-05-06T07:08:09+00:00";
  return item;
}
// Must stay in step with minimal_item(). The keys are in ascending order because this text is
// spliced as it stands into larger payloads that are compared character by character.
constexpr const char* kMinimalItemJson =
    R"({"attachments":[],"id":"p1","origin":"app","outputBinding":"appOnly","permissionMode":"default",)"
    R"("receivedAt":"2024-05-06T07:08:09+00:00","source":"app","text":"hi"})";

// One expected projection. Several rows may carry the same name, each showing another variant of
// that event, so the name is not a key.
struct Golden {
  events::RuntimeEvent event;
  const char* name;
  std::string payload;  // compact, keys in ascending order
};

// Builds the table anew on each call. The events are filled by position, so neighbouring fields of
// one type could be swapped without a compile error; the rows use distinct values to expose that.
// In the first turn:completed row the numbers 10, 20, 3, 4 and 1 must land in input, output, cache
// creation, cache read and denial count. When adding an event, add a row here and its name to the
// list in the coverage test.
std::vector<Golden> golden_events() {
  // A std::string is needed because the pending rows join it to raw literals with +, which does
  // not work on two plain character pointers.
  const std::string item = kMinimalItemJson;
  // Absent values follow two conventions. A bare StreamError still lists its seven optional keys
  // as null, while MessagePersisted leaves out clientMessageId, toolCalls and error, and
  // PermissionAsk leaves out grantedDirectory. A NaN, infinite or missing cost becomes null, but a
  // cost of zero stays 0.0. tokensSaved never drops below zero: 12000 to 3000 gives 9000, whereas
  // 3000 to 12000 gives 0. CompactCompleted reports its own conversation id, "c-other", over the
  // envelope's "c1". A text starting with the subagent prefix is replaced by a parsed
  // subagentEnvelope object, with generatedFiles filled in as an empty list.
  return {
      {events::event::TextDelta{"hi"}, "streaming:delta", R"({"conversationId":"c1","delta":"hi","runId":"r1"})"},
      {events::event::ThinkingDelta{"hm"}, "streaming:thinking-delta",
       R"({"conversationId":"c1","delta":"hm","runId":"r1"})"},
      {events::event::StreamDone{}, "streaming:done", R"({"conversationId":"c1","runId":"r1"})"},
      {events::event::StreamRetryReset{events::StreamResetReason::FallbackToNonStream, 3}, "streaming:retry-reset",
       R"({"attempt":3,"conversationId":"c1","reason":"fallback_to_non_stream","runId":"r1"})"},
      {events::event::StreamNotice{"info", "switched", std::nullopt, json{{"model", "a"}}, std::nullopt},
       "streaming:notice",
       R"({"code":null,"conversationId":"c1","fromRoute":{"model":"a"},"level":"info","message":"switched",)"
       R"("runId":"r1","toRoute":null})"},
      {events::event::StreamError{"boom"}, "streaming:error",
       R"({"alternatives":null,"code":null,"conversationId":"c1","currentRoute":null,"error":"boom",)"
       R"("handling":null,"rawError":null,"requestPhase":null,"retryable":null,"runId":"r1"})"},
      {events::event::StreamError{"boom", "raw", "E1", "retry", "stream", std::vector<json>{json{{"m", 1}}},
                          json{{"m", 0}}, false},
       "streaming:error",
       R"({"alternatives":[{"m":1}],"code":"E1","conversationId":"c1","currentRoute":{"m":0},"error":"boom",)"
       R"("handling":"retry","rawError":"raw","requestPhase":"stream","retryable":false,"runId":"r1"})"},
      {events::event::ToolExecuting{"call-1", "Read", json{{"path", "a"}}}, "tool:executing",
       R"({"conversationId":"c1","input":{"path":"a"},"runId":"r1","toolId":"call-1","toolName":"Read"})"},
      {events::event::ToolCompleted{std::nullopt, "call-1", "Read", std::string(5000, 'x'), "msg-9", true},
       "tool:completed",
       R"({"content":{},"conversationId":"c1","createdAt":"2024-05-06T07:08:09.120+00:00","id":"msg-9",)"
       R"("role":"tool","runId":"r1","success":false,"toolResult":{"content":")" +
           std::string(5000, 'x') +
           R"(","durationMs":null,"isError":true,"name":"Read","toolCallId":"call-1"}})"},
      {events::event::ToolCompleted{42, "call-2", "Glob", "ok", "msg-2", false}, "tool:completed",
       R"({"content":{},"conversationId":"c1","createdAt":"2024-05-06T07:08:09.120+00:00","id":"msg-2",)"
       R"("role":"tool","runId":"r1","success":true,"toolResult":{"content":"ok","durationMs":42,"isError":false,)"
       R"("name":"Glob","toolCallId":"call-2"}})"},
      {events::event::ToolProgress{"call-1", "tail", 1234}, "tool:progress",
       R"({"conversationId":"c1","runId":"r1","stdoutTail":"tail","toolId":"call-1","totalBytes":1234})"},
      {events::event::PermissionAsk{"call-1",
                            "Write",
                            "Allow?",
                            {"a", "b"},
                            {events::PermissionDestination::User, events::PermissionDestination::Session},
                            std::nullopt,
                            run::PermissionMode::AcceptEdits},
       "permission:ask",
       R"({"conversationId":"c1","defaultDestination":null,"message":"Allow?","mode":"acceptEdits",)"
       R"("rememberOptions":["user","session"],"runId":"r1","suggestions":["a","b"],"toolCallId":"call-1",)"
       R"("toolName":"Write"})"},
      {events::event::PermissionAsk{"call-1",
                            "Write",
                            "Allow?",
                            {},
                            {events::PermissionDestination::Workspace},
                            events::PermissionDestination::Workspace,
                            run::PermissionMode::DontAsk},
       "permission:ask",
       R"({"conversationId":"c1","defaultDestination":"workspace","message":"Allow?","mode":"dontAsk",)"
       R"("rememberOptions":["workspace"],"runId":"r1","suggestions":[],"toolCallId":"call-1","toolName":"Write"})"},
      // The folder a remembered approval grants is shown beside that choice.
      {events::event::PermissionAsk{"call-1",
                            "Write",
                            "Allow?",
                            {},
                            {events::PermissionDestination::Session},
                            events::PermissionDestination::Session,
                            run::PermissionMode::Default,
                            "/home/u/docs"},
       "permission:ask",
       R"({"conversationId":"c1","defaultDestination":"session","grantedDirectory":"/home/u/docs","message":"Allow?",)"
       R"("mode":"default","rememberOptions":["session"],"runId":"r1","suggestions":[],"toolCallId":"call-1",)"
       R"("toolName":"Write"})"},
      {events::event::PermissionResolved{"call-1"}, "permission:resolved",
       R"({"conversationId":"c1","runId":"r1","toolCallId":"call-1"})"},
      {events::event::InteractionRequired{"int-1", "call-2", "AskUserQuestion", json{{"questions", json::array()}}},
       "interaction:required",
       R"({"conversationId":"c1","interactionId":"int-1","kind":"askUserQuestion","payload":{"questions":[]},)"
       R"("runId":"r1","toolCallId":"call-2","toolName":"AskUserQuestion"})"},
      {events::event::InteractionResolved{"int-1"}, "interaction:resolved",
       R"({"conversationId":"c1","interactionId":"int-1","runId":"r1"})"},
      {events::event::AgentIdle{"agent-1", false}, "agent:idle",
       R"({"agentId":"agent-1","conversationId":"c1","runId":"r1","scope":"primary"})"},
      {events::event::AgentIdle{"agent-2", true}, "agent:idle",
       R"({"agentId":"agent-2","conversationId":"c1","runId":"r1","scope":"child"})"},
      {events::event::LeadHasPendingMessages{"lead"}, "lead:has-pending-messages",
       R"({"agentId":"lead","conversationId":"c1","runId":"r1"})"},
      {events::event::TaskStatusChanged{"t1", "running", "Build", std::nullopt, "me"}, "task:status-changed",
       R"({"activeForm":null,"conversationId":"c1","owner":"me","runId":"r1","status":"running",)"
       R"("subject":"Build","taskId":"t1"})"},
      {events::event::StopPreventedContinuation{std::nullopt}, "stop:prevented-continuation",
       R"({"conversationId":"c1","reason":null,"runId":"r1"})"},
      {events::event::MessagePersisted{"m1", "assistant", json{{"text", "hello"}}}, "message:updated",
       R"({"content":{"text":"hello"},"conversationId":"c1","createdAt":"2024-05-06T07:08:09.120+00:00",)"
       R"("id":"m1","messageId":"m1","role":"assistant","runId":"r1"})"},
      {events::event::MessagePersisted{
           "m2", "assistant", "plain", "cm-1", std::vector<json>{json{{"id", "x"}}},
           fs::MessageError{fs::MessageErrorKind::ExecutionError, "failed", std::nullopt}},
       "message:updated",
       R"({"clientMessageId":"cm-1","content":"plain","conversationId":"c1",)"
       R"("createdAt":"2024-05-06T07:08:09.120+00:00","error":{"kind":"execution_error","message":"failed"},)"
       R"("id":"m2","messageId":"m2","role":"assistant","runId":"r1","toolCalls":[{"id":"x"}]})"},
      {events::event::MessagePersisted{"m3", "tool",
                               json{{"other", 1},
                                    {"text", R"(subagent-envelope:v1:{"schemaVersion":1,"output":"done",)"
                                             R"("iterationsUsed":3,"transcriptRef":"tr-1"})"}},
                               std::nullopt, std::nullopt,
                               fs::MessageError{fs::MessageErrorKind::Network, "down", "ECONNRESET"}},
       "message:updated",
       R"({"content":{"other":1,"subagentEnvelope":{"generatedFiles":[],"iterationsUsed":3,"output":"done",)"
       R"("schemaVersion":1,"transcriptRef":"tr-1"}},"conversationId":"c1",)"
       R"("createdAt":"2024-05-06T07:08:09.120+00:00","error":{"kind":"network","message":"down",)"
       R"("raw":"ECONNRESET"},"id":"m3","messageId":"m3","role":"tool","runId":"r1"})"},
      {events::event::ConversationTitleUpdated{"New title"}, "conversation:title-updated",
       R"({"conversationId":"c1","title":"New title"})"},
      {events::event::PendingSnapshot{{minimal_item()}}, "pending:snapshot",
       R"({"items":[)" + item + R"(],"sessionId":"c1"})"},
      {events::event::PendingQueued{minimal_item()}, "pending:queued",
       R"({"item":)" + item + R"(,"sessionId":"c1"})"},
      {events::event::PendingDrained{{"p1", "p2"}}, "pending:drained",
       R"({"drainedIds":["p1","p2"],"sessionId":"c1"})"},
      {events::event::PendingRemoved{"p1"}, "pending:removed", R"({"itemId":"p1","sessionId":"c1"})"},
      {events::event::TurnCompleted{0.25, events::turn_outcome::MaxIterationsReached{25}, 10, 20, 3, 4, 1}, "turn:completed",
       R"({"conversationId":"c1","iterations":25,"outcome":"MaxIterationsReached","permissionDenialCount":1,)"
       R"("runId":"r1","totalCacheCreationInputTokens":3,"totalCacheReadInputTokens":4,"totalCostUsd":0.25,)"
       R"("totalInputTokens":10,"totalOutputTokens":20})"},
      {events::event::TurnCompleted{std::numeric_limits<double>::quiet_NaN(), events::turn_outcome::Success{}},
       "turn:completed",
       R"({"conversationId":"c1","outcome":"Success","permissionDenialCount":0,"runId":"r1",)"
       R"("totalCacheCreationInputTokens":0,"totalCacheReadInputTokens":0,"totalCostUsd":null,)"
       R"("totalInputTokens":0,"totalOutputTokens":0})"},
      {events::event::TurnCompleted{std::numeric_limits<double>::infinity(), events::turn_outcome::BudgetExceeded{"over"}},
       "turn:completed",
       R"({"conversationId":"c1","outcome":"BudgetExceeded","permissionDenialCount":0,"reason":"over",)"
       R"("runId":"r1","totalCacheCreationInputTokens":0,"totalCacheReadInputTokens":0,"totalCostUsd":null,)"
       R"("totalInputTokens":0,"totalOutputTokens":0})"},
      {events::event::TurnCompleted{std::nullopt, events::turn_outcome::ExecutionError{"bad"}}, "turn:completed",
       R"({"conversationId":"c1","message":"bad","outcome":"ExecutionError","permissionDenialCount":0,)"
       R"("runId":"r1","totalCacheCreationInputTokens":0,"totalCacheReadInputTokens":0,"totalCostUsd":null,)"
       R"("totalInputTokens":0,"totalOutputTokens":0})"},
      {events::event::TurnCompleted{0.0, events::turn_outcome::Cancelled{}}, "turn:completed",
       R"({"conversationId":"c1","outcome":"Cancelled","permissionDenialCount":0,"runId":"r1",)"
       R"("totalCacheCreationInputTokens":0,"totalCacheReadInputTokens":0,"totalCostUsd":0.0,)"
       R"("totalInputTokens":0,"totalOutputTokens":0})"},
      {events::event::CompactCompleted{"c-other", "b1", "auto", "2024-05-06T07:00:00+00:00", std::nullopt, 12000,
                               3000, 7},
       "compact:completed",
       R"({"boundaryId":"b1","conversationId":"c-other","createdAt":"2024-05-06T07:00:00+00:00",)"
       R"("messagesSummarized":7,"postTokens":3000,"preTokens":12000,"runId":"r1","tailMessageId":null,)"
       R"("tokensSaved":9000,"trigger":"auto"})"},
      {events::event::CompactCompleted{"c1", "b2", "manual", "2024-05-06T07:00:00+00:00", "m9", 3000, 12000, 2},
       "compact:completed",
       R"({"boundaryId":"b2","conversationId":"c1","createdAt":"2024-05-06T07:00:00+00:00",)"
       R"("messagesSummarized":2,"postTokens":12000,"preTokens":3000,"runId":"r1","tailMessageId":"m9",)"
       R"("tokensSaved":0,"trigger":"manual"})"},
      {events::event::TurnStageChanged{events::turn_stage::WaitingPermission{"Write", "call-1"}, 1700000000000}, "turn:stage",
       R"({"conversationId":"c1","runId":"r1","stage":{"kind":"waitingPermission","toolCallId":"call-1",)"
       R"("toolName":"Write"},"stageStartedAtMs":1700000000000})"},
      {events::event::TurnHeartbeat{1500, 9000}, "turn:heartbeat",
       R"({"conversationId":"c1","runId":"r1","stageElapsedMs":1500,"turnElapsedMs":9000})"},
  };
}

// Adding a row to the table is enough to have it checked here; no row needs code of its own.
TEST(UiEventProjection, EveryEventHasItsGoldenPayload) {
  for (const auto& g : golden_events()) {
    // The ids "c1" and "r1" are the ones written into the expected payloads, so changing them here
    // means changing the table.
    const auto envelope = events::build_runtime_event_envelope("c1", "r1", g.event);
    auto projected = events::project_runtime_event(envelope, fixed_now());
    // Has to be an ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(projected.has_value()) << g.name;
    EXPECT_EQ(projected->name, g.name);
    // Compares serialized text instead of JSON values. That also pins the key order and number
    // format: as values, 0.0 and 0 would compare equal, but as text they differ.
    EXPECT_EQ(to_json_text(projected->payload), g.payload) << g.name;
  }
}

// Fails in both directions: when a listed name loses its last row, and when a row brings in a name
// that is not listed.
TEST(UiEventProjection, TheGoldenTableCoversExactlyTheTwentySevenNames) {
  std::set<std::string> names;
  // The set folds repeated names together; the five turn:completed rows, for instance, count once.
  for (const auto& g : golden_events()) names.insert(g.name);
  const std::set<std::string> expected = {"streaming:delta",
                                          "streaming:thinking-delta",
                                          "streaming:done",
                                          "streaming:retry-reset",
                                          "streaming:notice",
                                          "streaming:error",
                                          "tool:executing",
                                          "tool:completed",
                                          "tool:progress",
                                          "permission:ask",
                                          "permission:resolved",
                                          "interaction:required",
                                          "interaction:resolved",
                                          "agent:idle",
                                          "lead:has-pending-messages",
                                          "task:status-changed",
                                          "stop:prevented-continuation",
                                          "message:updated",
                                          "conversation:title-updated",
                                          "pending:snapshot",
                                          "pending:queued",
                                          "pending:drained",
                                          "pending:removed",
                                          "turn:completed",
                                          "compact:completed",
                                          "turn:stage",
                                          "turn:heartbeat"};
  EXPECT_EQ(names, expected);
  // Keeps the list in line with the number in the test's name, so adding an event means touching
  // both on purpose.
  EXPECT_EQ(expected.size(), 27u);
}

// These events yield an empty result, which is a normal outcome and not an error. A caller has to
// test for it before reading a name or payload.
TEST(UiEventProjection, FourEventsHaveNoUiForm) {
  const events::RuntimeEvent silent[] = {events::event::RunStarted{}, events::event::TurnStarted{},
                                 events::event::PermissionRequestsOrphaned{3}, events::event::RunCancelled{}};
  for (const auto& e : silent) {
    // Prints the variant index on failure, since these rows have no name to show. No clock is
    // passed, because there is no payload to put a time in.
    EXPECT_FALSE(events::project_runtime_event(events::build_runtime_event_envelope("c1", "r1", e)).has_value()) << e.index();
  }
}

TEST(UiEventProjection, ConversationAndRunKeysFollowTheEventKind) {
  // Dereferences the projection without a check, so pass it only events that have a UI form. The
  // lambda returns the payload by value, which matters because the projection it comes from is a
  // temporary that dies at the end of the statement.
  auto payload_of = [](events::RuntimeEvent e) {
    return events::project_runtime_event(events::build_runtime_event_envelope("c1", "r1", std::move(e)), fixed_now())
        ->payload;
  };
  // The pending events are the ones that name the conversation differently: the same id, "c1",
  // appears under sessionId, and neither conversationId nor runId is present. Empty snapshots and
  // drains are used too, so these keys do not depend on there being any items.
  for (auto e : std::vector<events::RuntimeEvent>{events::event::PendingSnapshot{}, events::event::PendingQueued{minimal_item()},
                                          events::event::PendingDrained{}, events::event::PendingRemoved{"p1"}}) {
    auto p = payload_of(e);
    EXPECT_EQ(p.at("sessionId"), "c1");
    EXPECT_FALSE(p.contains("conversationId"));
    EXPECT_FALSE(p.contains("runId"));
  }
  // A title belongs to the conversation, so its payload omits runId even though the envelope has
  // one.
  auto title = payload_of(events::event::ConversationTitleUpdated{"t"});
  EXPECT_FALSE(title.contains("runId"));
  auto message = payload_of(events::event::MessagePersisted{"m1", "user", json{{"text", "x"}}});
  // The seven keys are content, conversationId, createdAt, id, messageId, role and runId. An exact
  // count proves that unset optional fields are left out and not written as null, which a check of
  // single keys would miss.
  EXPECT_EQ(message.size(), 7u);
  // The message id is given twice, under both keys, and the two must stay equal.
  EXPECT_EQ(message.at("id"), message.at("messageId"));
}

// The golden table shows only the fallback reason, so the other four texts are pinned here. The
// attempt number is left at its default because only the reason is looked at.
TEST(UiEventProjection, RetryResetReasonTexts) {
  const std::pair<events::StreamResetReason, const char*> cases[] = {
      {events::StreamResetReason::UpstreamBusy, "upstream_busy"},
      {events::StreamResetReason::RateLimited, "rate_limited"},
      {events::StreamResetReason::NetworkFlap, "network_flap"},
      {events::StreamResetReason::FallbackToNonStream, "fallback_to_non_stream"},
      {events::StreamResetReason::InvalidToolCall, "invalid_tool_call"},
  };
  for (const auto& [reason, text] : cases) {
    auto p = events::project_runtime_event(events::build_runtime_event_envelope("c", "r", events::event::StreamRetryReset{reason}));
    // at() throws when the key is missing, so a renamed key fails the test instead of comparing
    // against null.
    EXPECT_EQ(p->payload.at("reason"), text);
  }
}

// Covers plan and fullAccess, which no golden row uses, along with the three modes that do appear
// there. The spelling is camel case, unlike the underscores in the retry reasons.
TEST(UiEventProjection, PermissionModeTexts) {
  const std::pair<run::PermissionMode, const char*> cases[] = {
      {run::PermissionMode::Default, "default"},       {run::PermissionMode::Plan, "plan"},
      {run::PermissionMode::DontAsk, "dontAsk"},       {run::PermissionMode::AcceptEdits, "acceptEdits"},
      {run::PermissionMode::FullAccess, "fullAccess"},
  };
  for (const auto& [mode, text] : cases) {
    // Leaves out the trailing directory and passes empty lists, as only the mode matters here.
    events::event::PermissionAsk ask{"c", "T", "m", {}, {}, std::nullopt, mode};
    auto p = events::project_runtime_event(events::build_runtime_event_envelope("c", "r", ask));
    EXPECT_EQ(p->payload.at("mode"), text);
  }
}

// Exercises the call without a clock argument. The value differs on each run, so only its form is
// checked, not how close it is to the present.
TEST(UiEventProjection, CreatedAtIsTheCurrentUtcTimeWithoutTheClockGiven) {
  auto p = events::project_runtime_event(
      events::build_runtime_event_envelope("c", "r", events::event::ToolCompleted{std::nullopt, "t", "n", "", "m", false}));
  // get<std::string>() throws if createdAt is not a JSON string, so a numeric timestamp would fail
  // here.
  const auto created = p->payload.at("createdAt").get<std::string>();
  EXPECT_TRUE(parse_rfc3339(created).has_value()) << created;
  // RFC 3339 also allows "Z" for UTC, so parsing alone would not settle the form; the suffix check
  // insists on the numeric offset.
  EXPECT_TRUE(created.ends_with("+00:00")) << created;
}

// Uses a message whose text carries the subagent prefix because this is a case where the
// projection rewrites content. The rewrite has to happen on a copy: sinks are handed a shared
// pointer to one envelope, so a change made for one reader would be seen by the others.
TEST(UiEventProjection, ProjectionLeavesTheEnvelopeUnchanged) {
  const auto envelope = events::build_runtime_event_envelope(
      "c1", "r1",
      events::event::MessagePersisted{
          "m1", "tool",
          json{{"text", R"(subagent-envelope:v1:{"schemaVersion":1,"output":"o","iterationsUsed":1})"}}});
  // A full copy taken before the call, so the comparison covers the event's nested JSON as well as
  // the ids.
  const auto copy = envelope;
  (void)events::project_runtime_event(envelope, fixed_now());
  EXPECT_EQ(envelope, copy);
}

// The result is compared with a JSON string value, not with an object. The same text appears as
// "kind" in the interaction:required row, in camel case, while the tool name beside it is
// "AskUserQuestion" with a capital.
TEST(UiEventProjection, InteractionKindIsAlwaysAskUserQuestion) {
  EXPECT_EQ(events::interaction_kind_ask_user_question(), json("askUserQuestion"));
}

}  // namespace
}  // namespace tarvo::runtime
