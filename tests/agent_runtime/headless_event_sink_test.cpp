/*
 * Feeds runtime events to the headless sink and checks the record it builds from them: turns,
 * text, tool calls, token use, errors, outcome and messages. An event travels in an envelope that
 * names its conversation and run; apply() folds it into that run's record, and read_run() gives
 * the state so far. A run has to be opened with reset_run() first, which the fixture does for r1,
 * and tests that loop over cases repeat it to start from a blank record. The helpers that read
 * tool calls and model names out of message JSON are also tested directly, through tables of
 * inputs.
 */
#include "agent_runtime/headless_event_sink.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/events/runtime_event.h"

namespace sink_tests {

using nlohmann::json;
using namespace tarvo::agent_runtime;
namespace rt = tarvo::runtime;
namespace ev = tarvo::runtime::events::event;
namespace ts = tarvo::runtime::events::turn_stage;
using tarvo::storage::file_store::MessageError;
using tarvo::storage::file_store::MessageErrorKind;

// The suite takes the sink's name; the sink itself is reached through its namespace.
class HeadlessEventSink : public ::testing::Test {
 protected:
  void SetUp() override { sink.reset_run("r1"); }
  void emit(rt::events::RuntimeEvent e, std::string run = "r1") {
    sink.apply(rt::events::build_runtime_event_envelope("conv-1", std::move(run), std::move(e)));
  }
  HeadlessRunRecord record() const { return sink.read_run("r1"); }
  // Persists an assistant message under the fixed id m1, which comes back as the uuid of the
  // recorded message. Leaving out `calls` sends no list at all, which is a different input from an
  // empty list.
  void assistant(json content, std::optional<std::vector<json>> calls = std::nullopt,
                 std::optional<MessageError> error = std::nullopt) {
    ev::MessagePersisted m;
    m.message_id = "m1";
    m.role = "assistant";
    m.content = std::move(content);
    m.tool_calls = std::move(calls);
    m.error = std::move(error);
    emit(m);
  }
  tarvo::agent_runtime::HeadlessEventSink sink;
};

// Iterations count from zero, so iteration 0 gives 1 turn and iteration 2 gives 3. A later stage
// of iteration 1 would give 2 and must not lower the count, and compacting carries no iteration,
// so it changes nothing.
TEST_F(HeadlessEventSink, StagesRaiseTurnsToTheHighestIterationPlusOne) {
  emit(ev::TurnStageChanged{ts::WaitingLlm{0}});
  EXPECT_EQ(record().turns, 1u);
  emit(ev::TurnStageChanged{ts::Tools{2, {}}});
  EXPECT_EQ(record().turns, 3u);
  emit(ev::TurnStageChanged{ts::Streaming{1}});
  EXPECT_EQ(record().turns, 3u);
  emit(ev::TurnStageChanged{ts::Compacting{}});
  EXPECT_EQ(record().turns, 3u);
}

TEST_F(HeadlessEventSink, StreamedTextToolCallsAndCompletionFillTheRecord) {
  emit(ev::TextDelta{"Hel"});
  emit(ev::TextDelta{"lo"});
  emit(ev::StreamError{"boom"});
  emit(ev::ToolExecuting{"t1", "read", json{{"path", "a"}}});
  emit(ev::ToolExecuting{"t1", "read_file", json{{"path", "b"}}});  // replaces name and input
  // No ToolExecuting came before this completion, so it has to add its own entry. That entry has a
  // duration, content and error flag but no input, while t1, never completed, has only its input.
  ev::ToolCompleted unseen;
  unseen.duration_ms = 7;
  unseen.tool_call_id = "t2";
  unseen.tool_name = "shell";
  unseen.content = "out";
  unseen.message_id = "tm2";
  unseen.is_error = true;
  emit(unseen);
  ev::TurnCompleted done;
  // The outcome is expected back with its text alone, and the 1.5 does not turn up in cost_usd,
  // which stays 0.0.
  done.outcome = rt::events::turn_outcome::BudgetExceeded{"over", 1.5};
  done.total_input_tokens = 10;
  done.total_output_tokens = 20;
  done.total_cache_creation_input_tokens = 3;
  done.total_cache_read_input_tokens = 4;
  done.permission_denial_count = 2;
  emit(done);

  const HeadlessRunRecord r = record();
  EXPECT_EQ(r.streamed_text, "Hello");
  // Streamed deltas do not count as a final answer; in these tests that is set by a persisted
  // assistant message.
  EXPECT_FALSE(r.final_text);
  EXPECT_FALSE(r.error);  // the completed turn unsets it
  EXPECT_EQ(r.outcome, HeadlessRunOutcome(headless_outcome::BudgetExceeded{"over"}));
  EXPECT_EQ(r.cost_usd, 0.0);
  EXPECT_EQ(r.input_tokens, 10u);
  EXPECT_EQ(r.output_tokens, 20u);
  EXPECT_EQ(r.cache_creation_input_tokens, 3u);
  EXPECT_EQ(r.cache_read_input_tokens, 4u);
  EXPECT_EQ(r.permission_denials, 2u);
  // Three tool events give two entries, because the two ToolExecuting events share the id t1.
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0],
            (HeadlessToolCall{std::nullopt, "t1", "read_file", std::nullopt, json{{"path", "b"}}, std::nullopt}));
  EXPECT_EQ(r.tool_calls[1], (HeadlessToolCall{7, "t2", "shell", "out", std::nullopt, true}));
  // Only the completed tool adds a message. It takes the user role, as a tool result does, and its
  // uuid is the event's message id.
  ASSERT_EQ(r.messages.size(), 1u);
  // The JSON library keeps object keys sorted, so the dumped text is stable and can be compared
  // whole.
  EXPECT_EQ(r.messages[0].dump(),
            R"({"message":{"content":[{"content":"out","is_error":true,"tool_use_id":"t2",)"
            R"("type":"tool_result"}],"role":"user"},"parent_tool_use_id":null,"session_id":"conv-1",)"
            R"("type":"user","uuid":"tm2"})");
}

// Error and outcome part ways here: the end of the stream withdraws the error text, while the
// outcome still tells that the run met one.
TEST_F(HeadlessEventSink, StreamDoneClearsAStreamErrorButKeepsItsOutcome) {
  emit(ev::StreamError{"net down"});
  EXPECT_EQ(record().error, "net down");
  EXPECT_EQ(record().outcome, HeadlessRunOutcome(headless_outcome::ExecutionError{"net down"}));
  emit(ev::StreamDone{});
  EXPECT_FALSE(record().error);
  EXPECT_EQ(record().outcome, HeadlessRunOutcome(headless_outcome::ExecutionError{"net down"}));
}

// A stream closes once, and the record keeps that first close. An error closes it when StreamDone
// or TurnCompleted follows; a completion with no error standing closes it with its own outcome. In
// the second case the leading StreamDone closes nothing, the next one closes with "a", and the
// completion after that leaves completed_outcome unset.
TEST_F(HeadlessEventSink, TheFirstCloseOfTheStreamIsKeptAsThePageSawIt) {
  struct Case {
    const char* what;
    std::vector<rt::events::RuntimeEvent> events;
    std::optional<std::string> error;
    std::optional<rt::events::TurnOutcome> completion;
  };
  ev::TurnCompleted max_iterations;
  max_iterations.outcome = rt::events::turn_outcome::MaxIterationsReached{25};
  ev::TurnCompleted succeeded;
  const std::vector<Case> cases = {
      {"an end without an error closes nothing", {ev::StreamDone{}}, std::nullopt, std::nullopt},
      {"an error then an end", {ev::StreamDone{}, ev::StreamError{"a"}, ev::StreamDone{}, succeeded}, "a",
       std::nullopt},
      {"an error still standing at the completion", {ev::StreamError{"b"}, max_iterations}, "b", std::nullopt},
      {"the completion alone", {max_iterations, ev::StreamError{"late"}, ev::StreamDone{}}, std::nullopt,
       rt::events::TurnOutcome(rt::events::turn_outcome::MaxIterationsReached{25})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sink.reset_run("r1");
    for (const auto& e : c.events) emit(e);
    EXPECT_EQ(record().closing_stream_error, c.error);
    EXPECT_EQ(record().completed_outcome, c.completion);
  }
}

// An `id` that is present decides, even with the wrong type: the number 5 is not replaced by
// toolCallId, so that call gives no block. The input comes from `input`, then from `arguments`,
// passed on as it is even when it is a string, and otherwise is an empty object.
TEST_F(HeadlessEventSink, ToolUseBlocksNeedAnObjectWithAStringIdAndName) {
  struct Case {
    const char* label;
    json call;
    json expected;  // the block, or null for none
  } cases[] = {
      {"id and input",
       {{"id", "a"}, {"name", "n"}, {"input", {{"x", 1}}}},
       {{"type", "tool_use"}, {"id", "a"}, {"name", "n"}, {"input", {{"x", 1}}}}},
      {"toolCallId and arguments",
       {{"toolCallId", "b"}, {"name", "n"}, {"arguments", "raw"}},
       {{"type", "tool_use"}, {"id", "b"}, {"name", "n"}, {"input", "raw"}}},
      {"neither input nor arguments",
       {{"id", "c"}, {"name", "n"}},
       {{"type", "tool_use"}, {"id", "c"}, {"name", "n"}, {"input", json::object()}}},
      {"numeric id hides toolCallId", {{"id", 5}, {"toolCallId", "d"}, {"name", "n"}}, nullptr},
      {"empty id", {{"id", ""}, {"name", "n"}}, nullptr},
      {"empty name", {{"id", "e"}, {"name", ""}}, nullptr},
      {"name not a string", {{"id", "e"}, {"name", 1}}, nullptr},
      {"not an object", json::array({"id", "name"}), nullptr},
  };
  for (const auto& c : cases) {
    const json blocks = tool_use_blocks({c.call});
    if (c.expected.is_null()) {
      EXPECT_TRUE(blocks.empty()) << c.label << ": " << blocks.dump();
    } else {
      // Stops the test on a wrong size, since the next line reads element 0.
      ASSERT_EQ(blocks.size(), 1u) << c.label;
      EXPECT_EQ(blocks[0], c.expected) << c.label;
    }
  }
}

TEST_F(HeadlessEventSink, AssistantUpdatesSetFinalTextAndAppendOnlyMessagesWithBlocks) {
  // A content that is a bare string has no `text` field, so it sets no final text, and the empty
  // call list gives no block to record.
  assistant("plain string", std::vector<json>{});
  EXPECT_FALSE(record().final_text);
  EXPECT_TRUE(record().messages.empty());
  assistant(json{{"text", ""}});
  EXPECT_EQ(record().final_text, "");  // an empty text is still the latest answer
  EXPECT_TRUE(record().messages.empty());
  // Without a `text` field the earlier answer stands, here the empty one. The call still gives a
  // block, so this becomes the first recorded message.
  assistant(json{{"other", 1}}, std::vector<json>{{{"id", "t1"}, {"name", "read"}}});
  EXPECT_EQ(record().final_text, "");
  assistant(json{{"text", "done"}}, std::vector<json>{{{"id", "t1"}, {"name", "read"}, {"input", 1}}});
  const auto r = record();
  EXPECT_EQ(r.final_text, "done");
  ASSERT_EQ(r.messages.size(), 2u);
  // The text block comes before the tool call, whatever order the keys of the content had.
  EXPECT_EQ(r.messages[1].dump(),
            R"({"message":{"content":[{"text":"done","type":"text"},{"id":"t1","input":1,"name":"read",)"
            R"("type":"tool_use"}],"role":"assistant"},"parent_tool_use_id":null,"session_id":"conv-1",)"
            R"("type":"assistant","uuid":"m1"})");

  // A user message also has a `text` field, so the role must be checked before it is taken as an
  // answer.
  ev::MessagePersisted user;
  user.role = "user";
  user.content = json{{"text", "question"}};
  emit(user);
  EXPECT_EQ(record().final_text, "done");
}

// The raw text wins when it holds more than white space, and is kept with its spaces; otherwise
// the message is used. The ideographic space U+3000 counts as blank, so a test for ASCII spaces
// alone would fail the last case. MaxIterations carries no text in its outcome, but the error
// field still gets it.
TEST_F(HeadlessEventSink, AssistantErrorsMapToOutcomes) {
  struct Case {
    MessageErrorKind kind;
    std::optional<std::string> raw;
    std::string text;
    HeadlessRunOutcome outcome;
  } cases[] = {
      {MessageErrorKind::MaxIterations, std::string("  "), "msg", headless_outcome::MaxIterations{}},
      {MessageErrorKind::BudgetExceeded, std::string(" raw "), " raw ", headless_outcome::BudgetExceeded{" raw "}},
      {MessageErrorKind::Network, std::nullopt, "msg", headless_outcome::ExecutionError{"msg"}},
      {MessageErrorKind::Unknown, std::string("\u3000"), "msg", headless_outcome::ExecutionError{"msg"}},
  };
  for (const auto& c : cases) {
    sink.reset_run("r1");
    assistant(json{{"text", "x"}}, std::nullopt, MessageError{c.kind, "msg", c.raw});
    const auto r = record();
    EXPECT_EQ(r.error, c.text);
    EXPECT_EQ(r.outcome, c.outcome) << c.text;
  }
}

// The lists are tried in the order `_thinking_blocks`, `thinkingBlocks`, `thinking`, passing over
// one that is not an array. Within a block, a blank `model` gives way to `modelName` and then to
// the same fields under `source`; after that the next block is tried. Names are trimmed, so " m1 "
// gives "m1", and an element that is not an object, like the 1, is skipped.
TEST_F(HeadlessEventSink, ThinkingBlockModelName) {
  struct Case {
    const char* label;
    json content;
    std::optional<std::string> expected;
  } cases[] = {
      {"blank model, then modelName",
       {{"_thinking_blocks", {{{"model", " "}, {"modelName", " m1 "}}}}},
       "m1"},
      {"thinkingBlocks a string: thinking is used",
       {{"thinkingBlocks", "x"}, {"thinking", {{{"model", "m2"}}}}},
       "m2"},
      {"_thinking_blocks wins over thinkingBlocks",
       {{"_thinking_blocks", {{{"model", "a"}}}}, {"thinkingBlocks", {{{"model", "b"}}}}},
       "a"},
      {"source model", {{"thinking", {1, {{"source", {{"modelName", "m3"}}}}}}}, "m3"},
      {"own blank, source blank, next block", {{"thinking", {{{"model", ""}}, {{"model", "m4"}}}}}, "m4"},
      {"thinking not an array", {{"thinking", {{"model", "m"}}}}, std::nullopt},
      {"content a string", "text", std::nullopt},
      {"model not a string", {{"thinking", {{{"model", 3}}}}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(thinking_block_model_name(c.content), c.expected) << c.label;

  // Within a run the first model found is kept; the second message does not replace it.
  assistant(json{{"text", "a"}, {"thinking", {{{"model", "first"}}}}});
  assistant(json{{"text", "b"}, {"thinking", {{{"model", "second"}}}}});
  EXPECT_EQ(record().model, "first");
}

TEST_F(HeadlessEventSink, ForwardsProjectedEventsAndRecordsOnlyOpenRuns) {
  std::vector<std::string> names;
  // The callback writes to `names` by reference, so the list is declared first and outlives the
  // sink that calls it.
  auto callback = std::make_shared<const UiEventCallback>(
      [&](const std::string& name, const json&) { names.push_back(name); });
  tarvo::agent_runtime::HeadlessEventSink forwarding(callback);
  forwarding.reset_run("r1");
  forwarding.apply(rt::events::build_runtime_event_envelope("c", "r1", ev::RunStarted{}));  // no UI form
  forwarding.apply(rt::events::build_runtime_event_envelope("c", "r1", ev::TextDelta{"a"}));
  // This run was never opened. Its event still goes to the UI callback, which is why two names are
  // expected, but no record is made of it.
  forwarding.apply(rt::events::build_runtime_event_envelope("c", "other", ev::TextDelta{"b"}));
  EXPECT_EQ(names, (std::vector<std::string>{"streaming:delta", "streaming:delta"}));
  EXPECT_EQ(forwarding.read_run("r1").streamed_text, "a");
  EXPECT_EQ(forwarding.read_run("other").streamed_text, "");
  forwarding.forget_run("r1");
  forwarding.apply(rt::events::build_runtime_event_envelope("c", "r1", ev::TextDelta{"c"}));
  // After forget_run a late event must not bring the record back, so reading the run gives an
  // empty one.
  EXPECT_EQ(forwarding.read_run("r1").streamed_text, "");
}

// Two threads push 500 deltas each into the same sink. A lost update would shorten a text and a
// misrouted one would mix the letters. Each run repeats a single letter, so the expected text is
// simply 500 copies of it.
TEST_F(HeadlessEventSink, ConcurrentRunsReadBackOnlyTheirOwnText) {
  sink.reset_run("r2");
  auto run = [&](std::string id, std::string piece) {
    for (int i = 0; i < 500; ++i) emit(ev::TextDelta{piece}, id);
  };
  std::thread a(run, "r1", "a");
  std::thread b(run, "r2", "b");
  a.join();
  b.join();
  EXPECT_EQ(sink.read_run("r1").streamed_text, std::string(500, 'a'));
  EXPECT_EQ(sink.read_run("r2").streamed_text, std::string(500, 'b'));
}

}  // namespace sink_tests
