/*
 * Tests automatic and manual compaction from the bare decision up to the replaced history. Some
 * tests call decide_auto_compact with plain figures; the others send a history through
 * preprocess_turn_history, with a summariser that talks to a gateway on loopback, and check the
 * messages, counters, requests and log lines that result. The Turn object carries the failure
 * count and the recovery fingerprint from one run to the next, so the order of the runs inside a
 * test matters. A successful run yields a boundary record, a stamped boundary message and a
 * summary, and one test also writes that record to the file store and reads it back.
 */
#include "runtime/chat/compaction.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/async/task.h"
#include "llm/gateway_test_support.h"
#include "runtime/chat/compaction_messages.h"
#include "runtime/chat/preprocess_messages.h"
#include "runtime/chat/tool_result_artifact.h"
#include "storage/file_store/compact_boundary_writer.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/paths.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::runtime::chat {
namespace {

using namespace testing;
using storage::file_store::CompactTrigger;

// The decision and the summary against the gateway on loopback.
class AutoCompactDecision : public tarvo::testing::FreshHomeTest {
 protected:
  AutoCompactDecision() {
    auto s = Turn::default_settings();
    // 40 characters are 10 estimated tokens, the point from which the normal road runs.
    s.threshold_chars = 40;  // every history below compacts on the normal road
    s.project_context = "  project rules \n";
    // Padded and blank on purpose: the blocks come out trimmed, and the blank one is dropped.
    s.context_blocks = {" reminder one ", "  ", "reminder two"};
    turn = std::make_unique<Turn>(s);
    turn->summariser.client = std::make_shared<llm::GatewayCompactSummaryClient>(h.gateway_handle());
    turn->summariser.conversation_id = "conv-1";
    turn->summariser.run_id = "run-1";
    turn->summariser.model_config.cloud_model = "cloud-hint";
    turn->summariser.model_config.primary_api_key = "sk-setting";
    turn->summariser.model_config.thinking_type = "disabled";
  }

  // Sets the gateway's reply to one text block that ends normally, with the text passed on as
  // given, blanks included.
  void answer(const std::string& text) {
    h.cloud().set_gateway_json_answer(json{
        {"content", json::array({json{{"type", "text"}, {"text", text}}})},
        {"stop_reason", "end_turn"}}.dump());
  }

  // Goes through the whole preprocessing with the fixture's turn, so failures and fingerprints
  // left by one call are seen by the next.
  PreprocessResult run(Messages messages, PreprocessTrigger trigger = PreprocessTrigger::Normal) {
    return h.run(preprocess_turn_history(turn->request(std::move(messages), trigger)));
  }

  // The user text of each summary request the gateway received.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    // One entry for each body, so the size of the result also tells how many summaries were
    // requested. The entries are JSON text, in which line breaks and quotes are escaped.
    for (const auto& body : h.cloud().gateway_bodies())
      out.push_back(to_json_text(body["context"]["messages"]));
    return out;
  }

  // Declared before turn, and so destroyed after it: the summariser's client holds a handle
  // obtained from this harness.
  llm::testing::GatewayHarness h;
  std::unique_ptr<Turn> turn;
  tarvo::testing::ProcessLog log{"app_lib::runtime::chat"};
};

// ---- the decision ----

TEST_F(AutoCompactDecision, DefaultFiguresAndTheThresholdEdges) {
  const auto settings = Turn::default_settings();
  struct Case {
    std::uint64_t adjusted_tokens;
    bool should_run;
    const char* reason;
  };
  // The two limits are compared differently. The predictive one, 200000 - 35000 = 165000, has to
  // be exceeded, so 165000 itself does not run. The threshold of 167000 is already met at
  // equality.
  const Case cases[] = {
      {165000, false, "below_threshold"},
      {165001, true, "predictive_growth"},
      {166999, true, "predictive_growth"},
      {167000, true, "above_threshold"},
  };
  for (const auto& c : cases) {
    // The function takes characters and divides them by four, hence the multiplication here. The
    // last argument is the number of tokens already freed.
    auto d = decide_auto_compact(settings, {}, PreprocessTrigger::Normal, false, c.adjusted_tokens * 4, 0);
    EXPECT_EQ(d.threshold_tokens, 167000u);
    EXPECT_EQ(d.max_turn_growth_tokens, 35000u);
    EXPECT_EQ(d.predictive_threshold_tokens, 165000u);
    EXPECT_EQ(d.buffer_tokens, 13000u);
    EXPECT_EQ(d.should_run, c.should_run) << c.adjusted_tokens;
    EXPECT_EQ(reason_name(d.reason), c.reason) << c.adjusted_tokens;
  }
  // Freed tokens come off the estimate, never below 0.
  auto d = decide_auto_compact(settings, {}, PreprocessTrigger::Normal, false, 167000 * 4, 2);
  // 167000 - 2 leaves 166998.
  EXPECT_EQ(d.adjusted_tokens, 166998u);
  // 8 characters are 2 tokens; taking 5 off would wrap around in an unsigned type, so the result
  // is held at 0.
  EXPECT_EQ(decide_auto_compact(settings, {}, PreprocessTrigger::Normal, false, 8, 5).adjusted_tokens, 0u);
}

TEST_F(AutoCompactDecision, FiguresFollowTheSettings) {
  struct Case {
    std::uint64_t threshold_chars, growth_chars;
    std::optional<std::uint64_t> window;
    std::uint64_t threshold_tokens, growth_tokens, buffer_tokens, predictive;
  };
  // The threshold is characters / 4 and at least 1: 0 and 3 give 1, 8 gives 2. The growth figures
  // fit characters / 4, kept between 1 and 20000, plus 15000: 80000 gives 20000 + 15000 = 35000,
  // and 200000 stops at the same value. The predictive figure is the window less the growth, with
  // 200000 for a missing window and 0 for one smaller than the growth. The buffer steps up at the
  // windows of 400000 and 800000 and does not enter the predictive figure.
  const Case cases[] = {
      {0, 0, 200000, 1, 15001, 13000, 184999},           {3, 4, 399999, 1, 15001, 13000, 384998},
      {8, 200000, 400000, 2, 35000, 30000, 365000},      {8, 80000, 800000, 2, 35000, 50000, 765000},
      {8, 80000, std::nullopt, 2, 35000, 13000, 165000}, {8, 80000, 1000, 2, 35000, 13000, 0},
  };
  for (const auto& c : cases) {
    PreprocessSettings s;
    s.threshold_chars = c.threshold_chars;
    s.turn_growth_chars = c.growth_chars;
    s.context_window_tokens = c.window;
    auto d = decide_auto_compact(s, {}, PreprocessTrigger::Normal, false, 0, 0);
    EXPECT_EQ(d.threshold_tokens, c.threshold_tokens);
    EXPECT_EQ(d.max_turn_growth_tokens, c.growth_tokens);
    EXPECT_EQ(d.buffer_tokens, c.buffer_tokens);
    EXPECT_EQ(d.predictive_threshold_tokens, c.predictive);
  }
}

TEST_F(AutoCompactDecision, RuleOrder) {
  struct Case {
    const char* name;
    PreprocessTrigger trigger;
    std::uint32_t failures;
    bool stop_hook;
    std::optional<std::string> source;
    bool suppressed;
    std::uint64_t tokens;
    const char* reason;
    bool run;
  };
  using T = PreprocessTrigger;
  // Rows combine conditions to show which wins. Manual comes before everything, then the breaker,
  // which is open from 3 failures on and still closed at 2. The breaker also comes before the stop
  // hook on recovery. A recovery that is not blocked runs whatever its size, here 0 tokens, and
  // ignores the collapse suppression, while on the normal road the suppression wins even at 900000
  // tokens.
  const Case cases[] = {
      {"manual beats the breaker", T::ManualCompact, 3, true, "compact", true, 0, "manual", true},
      {"the breaker", T::Normal, 3, false, std::nullopt, false, 900000, "circuit_broken", false},
      {"the breaker on recovery", T::PromptTooLongRecovery, 5, true, std::nullopt, false, 0, "circuit_broken",
       false},
      {"a stop hook blocks recovery", T::PromptTooLongRecovery, 0, true, std::nullopt, false, 0,
       "stop_hook_active", false},
      {"a stop hook does not block the normal road", T::Normal, 0, true, std::nullopt, false, 900000,
       "above_threshold", true},
      {"recursive sources", T::Normal, 0, false, "session_memory", false, 900000, "recursive_source", false},
      {"recursive sources on recovery", T::PromptTooLongRecovery, 0, false, "compact_summary", false, 0,
       "recursive_source", false},
      {"another source", T::Normal, 0, false, "manual_compact", false, 900000, "above_threshold", true},
      {"recovery", T::PromptTooLongRecovery, 2, false, std::nullopt, true, 0, "ptl_recovery", true},
      {"suppressed collapse", T::Normal, 0, false, std::nullopt, true, 900000, "context_collapse_suppressed",
       false},
      {"below", T::Normal, 2, false, std::nullopt, false, 10, "below_threshold", false},
  };
  for (const auto& c : cases) {
    auto s = Turn::default_settings();
    s.query_source = c.source;
    s.context_collapse_suppressed = c.suppressed;
    AutoCompactState state;
    state.failures = c.failures;
    auto d = decide_auto_compact(s, state, c.trigger, c.stop_hook, c.tokens * 4, 0);
    EXPECT_EQ(reason_name(d.reason), c.reason) << c.name;
    EXPECT_EQ(d.should_run, c.run) << c.name;
    // This flag reports the condition, not the reason given: it is set on a recovery with a stop
    // hook even when the breaker already decided.
    EXPECT_EQ(d.ptl_stop_hook_blocked, c.trigger == T::PromptTooLongRecovery && c.stop_hook) << c.name;
    // Likewise tied to the road: the recovery row has the suppression set and still reports false.
    EXPECT_EQ(d.context_collapse_suppressed, c.trigger == T::Normal && c.suppressed) << c.name;
  }
}

TEST_F(AutoCompactDecision, DecisionLineOfAPipelineRun) {
  // One user message whose compact JSON makes the history 165001 tokens (660004 chars).
  Turn turn;
  // Measures the message with empty content first, then fills it up. The filler letter needs no
  // escaping in JSON, so one letter adds exactly one character. The result, 660004 / 4 = 165001,
  // is one token above the predictive limit.
  json m = user("u1", "");
  m["content"] = bytes(660004 - json_chars(m), 'w');
  ASSERT_EQ(json_chars(m), 660004u);
  // This log and the turn above hide the fixture's members of the same name, so the run uses the
  // default settings and has no summariser.
  tarvo::testing::ProcessLog log("app_lib::runtime::chat");
  auto out = turn.run_ok({m});
  auto lines = log.messages_with("[auto-compact][decision-v2] conv=conv-1 ");
  ASSERT_EQ(lines.size(), 1u);
  // The whole line is compared, which fixes the names, the order and the spelling of its fields.
  // Changing or adding a field in the log line means changing this text too.
  const std::string expected =
      "[auto-compact][decision-v2] conv=conv-1 trigger=Normal should_run=true reason=predictive_growth "
      "query_source=None input_messages=1 input_chars=660004 active_messages=1 active_chars=660004 "
      "boundary_view_messages=1 boundary_view_chars=660004 images_stripped=false after_strip_chars=660004 "
      "evidence_messages=1 evidence_chars=660004 estimated_tokens=165001 freed_tokens_estimate=0 "
      "adjusted_tokens=165001 budget_executed=false budget_tokens_freed_estimate=0 after_budget_chars=660004 "
      "microcompact_executed=false microcompact_tokens_freed_estimate=0 after_microcompact_chars=660004 "
      "collapse_executed=false collapsed_count=0 collapse_tokens_freed_estimate=0 "
      "after_collapse_chars=660004 "
      "post_pipeline_tokens=165001 threshold_tokens=167000 threshold_chars=668000 "
      "context_window_tokens=200000 "
      "buffer_tokens=13000 max_turn_growth_tokens=35000 predictive_threshold_tokens=165000 "
      "circuit_broken=false "
      "recursive_source_blocked=false context_collapse_suppressed=false previous_compacted=false "
      "turns_since_previous_compact=0 failures=0/3 stop_hook_active=false ptl_stop_hook_blocked=false "
      "input_has_compact_artifacts=false loaded_boundary=false stages=[]";
  EXPECT_EQ(lines[0], expected);
  // No summariser is wired: a warning, one failure, and the history goes on unchanged.
  EXPECT_EQ(log.messages_with("no CompactSummaryClient configured; skipping compaction.").size(), 1u);
  EXPECT_EQ(turn.counters->failures, 1u);
  EXPECT_EQ(out.messages, (Messages{m}));
  EXPECT_FALSE(out.boundary);

  // A query source is written in its Some form.
  turn.settings_->query_source = "agent:main";
  // 4 characters are a threshold of 1 token, so even this tiny message is above it and the reason
  // differs from the first run.
  turn.settings_->threshold_chars = 4;
  log.clear();
  (void)turn.run_ok({user("u1", "x")});
  lines = log.messages_with("[auto-compact][decision-v2]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" reason=above_threshold query_source=Some(\"agent:main\") input_messages=1 "),
            std::string::npos)
      << lines[0];
  // The count is the one the first run left behind; the line is written before the second run can
  // add its own failure.
  EXPECT_NE(lines[0].find(" failures=1/3 "), std::string::npos) << lines[0];
}

TEST_F(AutoCompactDecision, StopHookHoldsBackOnlyTheRecovery) {
  // Built by hand because run() has no parameter for the stop hook.
  auto request = turn->request({user("u1", "x")}, PreprocessTrigger::PromptTooLongRecovery);
  request.stop_hook_active = true;
  auto out = h.run(preprocess_turn_history(std::move(request)));
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->boundary);
  auto lines = log.messages_with("[auto-compact][decision-v2]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" should_run=false reason=stop_hook_active "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" stop_hook_active=true ptl_stop_hook_blocked=true "), std::string::npos)
      << lines[0];
  // The block takes effect before the summariser is asked, so no request goes out.
  EXPECT_TRUE(h.cloud().gateway_requests().empty());
}

TEST_F(AutoCompactDecision, ErrorTextsAreCutOnCharacterBoundaries) {
  // Two characters of 3 bytes each follow 1999 single bytes. A limit of 2000 falls inside the
  // first of them, so the cut moves back to 1999 instead of leaving a broken UTF-8 sequence.
  std::string text = std::string(1999, 'e') + "中文";
  ASSERT_EQ(text.size(), 2005u);
  EXPECT_EQ(cut_to_bytes(text, 2000), std::string(1999, 'e'));
  EXPECT_EQ(cut_to_bytes("short", 2000), "short");
}

// A declared marker in u1, a tool call with its result, and a closing request in u2, which is both
// the latest user request and the replay anchor. Calls return a new list, so tests may change
// theirs.
Messages conversation() {
  return {user("u1", "请整理报表\n关键事实=总额 42"), assistant("a1", {"c1"}), tool("c1", "rows: 1,2,3"),
          assistant("a2", {}), user("u2", "再加一列")};
}

TEST_F(AutoCompactDecision, ThreeFailedSummariesOpenTheCircuitForTheRestOfTheTurn) {
  // The gateway refuses every request of this test, so a run fails as soon as it asks for a
  // summary.
  h.cloud().set_gateway_mode(test::GatewayMode::BadRequest400);
  for (int call = 1; call <= 3; ++call) {
    auto out = run(conversation());
    ASSERT_TRUE(out);
    // On the normal road a failed summary is no error for the caller: the turn goes on with its
    // full history and no boundary.
    EXPECT_EQ(out->messages, conversation()) << call;
    EXPECT_FALSE(out->boundary);
    EXPECT_EQ(turn->counters->failures, static_cast<std::uint32_t>(call));
    // The opening of the circuit is reported once, by the failure that brings the count to 3.
    EXPECT_EQ(log.messages_with("[auto-compact][circuit-open]").size(), call == 3 ? 1u : 0u) << call;
  }
  auto errors = log.messages_with("[auto-compact][summary-error] conv=conv-1 trigger=Normal ");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(
      errors[2].find(" failures=3/3 circuit_broken=true action=continue_without_boundary error=LLM error: "),
      std::string::npos)
      << errors[2];
  EXPECT_TRUE(
      log.messages_with("[auto-compact][circuit-open] conv=conv-1 trigger=Normal reason=summary_error "
                        "failures=3/3 error=LLM error: ")
          .size() == 1);
  // One request for each run: the refused ones are not sent again within a run.
  EXPECT_EQ(h.cloud().gateway_requests().size(), 3u);

  log.clear();
  auto fourth = run(conversation());
  ASSERT_TRUE(fourth);
  auto lines = log.messages_with("[auto-compact][decision-v2]");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" should_run=false reason=circuit_broken "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" circuit_broken=true "), std::string::npos);
  // Still 3, because the fourth run stops at the decision and never reaches the gateway.
  EXPECT_EQ(h.cloud().gateway_requests().size(), 3u);

  // A manual compaction is not held back by the breaker, and reports the summariser's error.
  auto manual = run(conversation(), PreprocessTrigger::ManualCompact);
  // Unlike the automatic runs above, a manual one returns the error instead of the unchanged
  // history, since the user asked for the compaction itself.
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error().kind, llm::AgentRunError::Kind::Llm);
  EXPECT_TRUE(manual.error().message.starts_with("compact_summary failed: ")) << manual.error().message;
  EXPECT_EQ(h.cloud().gateway_requests().size(), 4u);
}

TEST_F(AutoCompactDecision, ASummaryReplacesTheHistoryAndItsRecordRoundTripsThroughTheStore) {
  // The blanks show what the completion does to the reply: the leading ones stay in the summary,
  // the trailing ones go.
  answer("  摘要：报表已经开始  ");
  turn->summariser.transcript_path = "/data/conv-1/messages.jsonl";
  const events::EventBus bus = events::new_event_bus();
  turn->summariser.event_bus = bus;
  turn->summariser.stage_conversation_id = "conv-1";
  turn->summariser.stage_run_id = "run-1";
  auto history = conversation();
  // A round over the budget: the model sees it trimmed, the summariser sees it whole.
  history.insert(history.begin() + 3, tool("c2", bytes(210000, 'r')));
  // The tool result inserted at index 3 answers a call c2, so the assistant message at index 1 has
  // to declare that call.
  history[1]["toolCalls"].push_back(json{{"id", "c2"}, {"name", "Read"}, {"arguments", json::object()}});
  auto out = run(history);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_TRUE(out->boundary);
  const auto& record = *out->boundary;

  // The stage was announced to live listeners.
  EXPECT_EQ(bus.replay_size(), 1u);
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].find("[budget-trimmed]"), std::string::npos);
  EXPECT_NE(sent()[0].find("rrrrrrrrrr"), std::string::npos);

  // The order is fixed: the model's text, the declared markers, the latest user request and the
  // transcript path, with a blank line between the parts.
  const std::string summary =
      "  摘要：报表已经开始\n\n用户声明的关键字面标记（必须原样保留）：\n- 关键事实=总额 42\n\n"
      "最近一条真实用户请求（原文，必须保留；请结合摘要中的完成状态继续，不能因压缩遗忘，也不要无条件重复执行"
      "）：\n"
      "<latest-real-user-request>\n再加一列\n</latest-real-user-request>\n\n"
      "如果需要对摘要中的某个信息查证原文，完整的对话记录在：/data/conv-1/messages.jsonl";
  EXPECT_EQ(record.summary_text, summary);
  EXPECT_EQ(record.conversation_id, "conv-1");
  EXPECT_EQ(record.trigger, CompactTrigger::Auto);
  // The id of the last message of the input, under which a later run can recognise the compacted
  // history.
  EXPECT_EQ(record.tail_message_id, "u2");
  EXPECT_TRUE(record.replay_after_tail);
  EXPECT_FALSE(record.preserved_segment);
  // Six messages: the five of conversation() and the inserted tool result, which counts although
  // the budget had trimmed it for the model.
  EXPECT_EQ(record.messages_summarized, history.size());

  // A boundary and a summary replace everything, including u2. Its text lives on inside the
  // summary.
  ASSERT_EQ(out->messages.size(), 2u);
  const json& b = out->messages[0];
  EXPECT_EQ(b["subtype"], "compact_boundary");
  EXPECT_EQ(b["id"], record.id);
  EXPECT_EQ(b["conversationId"], "conv-1");
  EXPECT_EQ(b["createdAt"], record.created_at);
  // Recomputing the metadata from the record gives the same object, so the message the model gets
  // and the stored record cannot disagree.
  EXPECT_EQ(b["compactMetadata"], stamped_compact_metadata(record));
  EXPECT_EQ(b["compactMetadata"]["trigger"], "auto");
  EXPECT_EQ(out->messages[1]["content"], "<context>\n" + summary + "\n</context>");
  EXPECT_EQ(out->messages[1]["isCompactSummary"], true);
  // The budget stage is listed although the summariser was given the untrimmed text: it worked on
  // the model's view of the history.
  EXPECT_EQ(out->stages,
            (std::vector<PreprocessStage>{PreprocessStage::ToolResultBudget, PreprocessStage::AutoCompact}));
  // The project context comes first, trimmed and wrapped in its tag, followed by the reminders in
  // the order they were set.
  EXPECT_EQ(out->context_blocks,
            (std::vector<ContextBlock>{{"<project_context>\nproject rules\n</project_context>", false},
                                       {"reminder one", false},
                                       {"reminder two", false}}));
  EXPECT_EQ(out->retry, RetryFlag::None);
  EXPECT_TRUE(turn->counters->previous_compacted);
  EXPECT_EQ(turn->counters->failures, 0u);
  EXPECT_EQ(log.messages_with("[auto-compact][summary-ok] conv=conv-1 trigger=Normal boundary_id=" +
                              record.id + " summary_chars=" + std::to_string(summary.size()))
                .size(),
            1u);
  EXPECT_EQ(log.messages_with("tail_message_id=Some(\"u2\") failures_after=0 retry=None").size(), 1u);

  // The record goes to the conversation's log with the existing writer and reads back equal.
  auto store = storage::file_store::FileStore::open(tarvo_home() / "store");
  ASSERT_TRUE(store) << store.error().full_text();
  ASSERT_TRUE((*store)->ensure_conversation("conv-1", "T"));
  ASSERT_TRUE(storage::file_store::append_compact_boundary(**store, record));
  std::ifstream in(storage::file_store::compact_boundaries_path((*store)->root(), "conv-1"),
                   std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The summary has several lines, but the stored record must stay on one, so its line breaks have
  // to be escaped.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // The line ends with a tab, a check mark written as its three UTF-8 bytes, and the line break.
  EXPECT_TRUE(text.ends_with("\t\xE2\x9C\x93\n")) << text;
  // The stored form differs from the message metadata: the trigger is "Auto" here and "auto"
  // there, and the keys are in snake case.
  EXPECT_NE(text.find("\"trigger\":\"Auto\""), std::string::npos);
  EXPECT_NE(text.find("\"replay_after_tail\":true"), std::string::npos);
  auto back = storage::file_store::read_compact_boundaries((*store)->root(), "conv-1");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, std::vector<storage::file_store::CompactBoundaryRecord>{record});

  // The compacted history ends at its own tail: the next call of the turn leaves it alone.
  log.clear();
  // The two messages are still above the threshold of 40 characters. Without the check for an
  // existing compaction at the tail, they would be summarised again.
  auto again = run(out->messages);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->messages, out->messages);
  EXPECT_EQ(log.messages_with("[auto-compact][skip] conv=conv-1 trigger=Normal "
                              "reason=existing_artifacts_at_preserved_tail input_messages=2 ")
                .size(),
            1u);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(AutoCompactDecision, PromptTooLongRecoveryRetriesOnceForOneHistory) {
  // 668000 characters are 167000 tokens, far above this short history. A recovery runs regardless
  // of size.
  turn->settings_->threshold_chars = 668000;  // only the recovery compacts
  answer("summary");
  auto out = run(conversation(), PreprocessTrigger::PromptTooLongRecovery);
  ASSERT_TRUE(out);
  // Tells the caller to send the turn again with the shortened history; a compaction on the normal
  // road returns None here.
  EXPECT_EQ(out->retry, RetryFlag::RetryTurn);
  ASSERT_TRUE(out->boundary);
  // The fingerprint is taken from the history as it came in, not from the compacted one, so the
  // same input is recognised next time.
  EXPECT_EQ(turn->state->prompt_too_long_fingerprint, history_fingerprint(conversation()));
  EXPECT_EQ(log.messages_with("[auto-compact][ptl-retry-ready] conv=conv-1 trigger=PromptTooLongRecovery "
                              "boundary_id=" +
                              out->boundary->id + " retry=RetryTurn")
                .size(),
            1u);
  EXPECT_EQ(log.messages_with("[auto-compact][summary-ok] conv=conv-1 trigger=PromptTooLongRecovery").size(),
            1u);
  ASSERT_TRUE(turn->state->last_outcome);
  EXPECT_EQ(turn->state->last_outcome->retry, RetryFlag::RetryTurn);
  EXPECT_EQ(turn->state->last_outcome->stage_ids, std::string(1, '\x03'));

  // The same history again under recovery: skipped with a warning, nothing requested.
  auto repeated = run(conversation(), PreprocessTrigger::PromptTooLongRecovery);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->messages, conversation());
  // With no retry flag the caller has no reason to send the turn again, which ends what could
  // otherwise be an endless round of recovery and refusal.
  EXPECT_EQ(repeated->retry, RetryFlag::None);
  const auto records = log.records();
  // Looks at the full records, not just the message texts, because the level is checked as well.
  const auto skip = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message.find("reason=repeated_prompt_too_long_signature") != std::string::npos;
  });
  ASSERT_NE(skip, records.end());
  EXPECT_EQ(skip->level, logging::Level::warn);
  EXPECT_EQ(skip->message,
            "[auto-compact][skip] conv=conv-1 trigger=PromptTooLongRecovery "
            "reason=repeated_prompt_too_long_signature "
            "input_messages=5 input_chars=" +
                std::to_string(json_chars(conversation())) +
                " threshold_chars=668000 context_window=200000 failures=0/3");
  EXPECT_EQ(h.cloud().gateway_requests().size(), 1u);
  // The skipped run also replaces the stored outcome, so the RetryTurn of the first one does not
  // linger.
  EXPECT_EQ(turn->state->last_outcome->retry, RetryFlag::None);

  // The normal road is not skipped for that history (here: below the threshold).
  log.clear();
  ASSERT_TRUE(run(conversation()));
  EXPECT_EQ(log.messages_with("reason=below_threshold").size(), 1u);
}

TEST_F(AutoCompactDecision, ManualRoadFailuresAndInstructions) {
  // Nothing to anchor on: fails before any request, and counts nothing.
  const Messages unanchored = {json{{"role", "user"}, {"content", "hi"}}};
  // The message has no id, so there is nothing to serve as a replay anchor.
  auto no_anchor = run(unanchored, PreprocessTrigger::ManualCompact);
  ASSERT_FALSE(no_anchor);
  EXPECT_EQ(no_anchor.error(), llm::AgentRunError::llm("manual compact requires a persisted replay anchor"));
  // The breaker counts failed summaries; this run ended before a summary was started.
  EXPECT_EQ(turn->counters->failures, 0u);
  EXPECT_TRUE(h.cloud().gateway_requests().empty());
  EXPECT_EQ(log.messages_with("reason=missing_persisted_replay_anchor input_messages=1 active_messages=1 "
                              "summary_not_started=true")
                .size(),
            1u);

  // Nothing the summariser can render, and nothing to complete the empty summary with.
  auto empty = run({user("u1", "")}, PreprocessTrigger::ManualCompact);
  // With empty content there is no marker and no request to append, and no transcript path is set,
  // so the completed text stays empty. A manual run reports this as an error.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), llm::AgentRunError::llm("manual compact summary was empty"));
  EXPECT_EQ(log.messages_with("[auto-compact][summary-empty] conv=conv-1 trigger=ManualCompact ").size(), 1u);
  EXPECT_EQ(log.messages_with(" action=return_error").size(), 1u);

  // The instructions go last, and the manual trace id is used.
  answer("kept");
  turn->summariser.manual_instructions = "保留数字";
  turn->settings_->query_source = "session_memory";  // blocks only the driver's roads
  // This run would be refused on the normal road because of its query source; the manual trigger
  // is decided before that rule.
  auto manual = run(conversation(), PreprocessTrigger::ManualCompact);
  ASSERT_TRUE(manual) << manual.error().display();
  ASSERT_TRUE(manual->boundary);
  EXPECT_EQ(manual->boundary->trigger, CompactTrigger::Manual);
  EXPECT_EQ(manual->messages[0]["compactMetadata"]["trigger"], "manual");
  const auto bodies = h.cloud().gateway_bodies();
  // Guards the calls to back() below, which are undefined on an empty vector.
  ASSERT_FALSE(bodies.empty());
  // This fixed id is used in place of the run id set in the fixture.
  EXPECT_EQ(bodies.back()["trace_id"], "manual-compact");
  const std::string sent_text = to_json_text(bodies.back()["context"]["messages"]);
  EXPECT_NE(sent_text.find("Manual compact instructions:"), std::string::npos);
  EXPECT_NE(sent_text.find("保留数字"), std::string::npos);
  // The instructions are not taken for the user's latest request.
  EXPECT_NE(manual->boundary->summary_text.find("<latest-real-user-request>\n再加一列\n"), std::string::npos);
}

TEST_F(AutoCompactDecision, EvidenceIsReadBackOnlyFromTheConversationsOwnArtifacts) {
  answer("summary");
  // The artifact is written below this folder, and the same folder is given to the summariser
  // further down.
  const auto folder = tarvo_home() / "conversations" / "conv-1";
  auto artifact = write_tool_result_artifact(folder, "c1", "Read", "INSIDE-ARTIFACT-TEXT");
  ASSERT_TRUE(artifact) << artifact.error().full_text();
  const auto outside = tarvo_home() / "outside.txt";
  { std::ofstream(outside) << "OUTSIDE-SECRET"; }
  auto history = conversation();
  // Index 2 is the result of call c1. It now holds a marker naming the saved file in place of the
  // text.
  history[2]["content"] = persisted_tool_result_marker(*artifact);
  history.push_back(assistant("a3", {"c3"}));
  // Same form as a real marker, but its path leads out of the conversation's folder. The form
  // alone must not be enough to have a file read.
  history.push_back(
      tool("c3", "<persisted-tool-result tool_call_id=\"c3\" tool_name=\"Read\">\nFull output saved to: " +
                     outside.string() + "\nPreview:\nx\n</persisted-tool-result>"));
  // This setting decides which saved files may be read back for the summary.
  turn->summariser.conversation_folder = folder;
  auto out = run(history);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->boundary);
  ASSERT_EQ(sent().size(), 1u);
  // The marker inside the folder was expanded with the artifact's content.
  EXPECT_NE(sent()[0].find("Recovered artifact content for compaction"), std::string::npos);
  // The other marker was not followed: the text of the outside file does not occur in the request.
  EXPECT_EQ(sent()[0].find("OUTSIDE-SECRET"), std::string::npos);
  // The model-bound history keeps the markers; only the summariser's copy was expanded.
  auto start = log.messages_with("[auto-compact][summary-start]");
  ASSERT_EQ(start.size(), 1u);
  // The logged size must not equal that of the plain history, since the summariser's copy has
  // grown by the recovered text.
  EXPECT_EQ(start[0].find(" summary_input_chars=" + std::to_string(json_chars(history)) + " "),
            std::string::npos);
}

// A summariser that answers blank text without a wire: the gateway's client refuses blank replies itself,
// so only a client of another kind can hand the completion a blank summary.
class BlankSummariser final : public llm::CompactSummaryClient {
 public:
  // Ignores its arguments and succeeds with blanks, so the caller sees a valid but blank summary
  // and not an error.
  async::Task<llm::SummaryResult> summarize(std::string, std::vector<json>, llm::ModelConfig,
                                            std::optional<std::string>, std::optional<std::string>) override {
    co_return std::string(" \n ");
  }
};

TEST_F(AutoCompactDecision, BlankAnswersCountOnlyWhenTheCompletedTextIsBlank) {
  // A blank reply is the gateway client's error: a failure.
  answer(" \n ");
  // The gateway is asked and replies, but its client turns the blank text into an error before any
  // completion takes place, so the latest request cannot rescue this run.
  auto blank = run(conversation());
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->boundary);
  EXPECT_EQ(turn->counters->failures, 1u);
  EXPECT_EQ(log.messages_with("error=LLM error: compact_summary returned empty summary").size(), 1u);

  // Nothing to render: the client sends nothing and answers an empty summary.
  auto empty = run({user("u1", bytes(100, ' '))});
  // The 100 blanks lift the message above the 40 character threshold; a shorter one would stop at
  // the decision and never get to the empty summary.
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->boundary);
  // An empty completed summary counts like an error. The count is now 2, one short of opening the
  // circuit, so the next run is still allowed to start.
  EXPECT_EQ(turn->counters->failures, 2u);
  // Still the one request of the first run.
  EXPECT_EQ(h.cloud().gateway_requests().size(), 1u);
  EXPECT_EQ(
      log.messages_with("[auto-compact][summary-empty] conv=conv-1 trigger=Normal summary_input_messages=1 "
                        "summary_input_chars=")
          .size(),
      1u);

  // A blank summary that the completion fills with the latest request compacts, and resets the count.
  turn->summariser.client = std::make_shared<BlankSummariser>();
  // The same history as in the first run, but here the client reports success, so the completion
  // gets to work and appends the request from u2.
  auto out = run(conversation());
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->boundary);
  EXPECT_TRUE(out->boundary->summary_text.find("<latest-real-user-request>\n再加一列") != std::string::npos);
  // A success sets the count back to 0 rather than lowering it by one, so the breaker counts
  // failures in a row.
  EXPECT_EQ(turn->counters->failures, 0u);
}

}  // namespace
}  // namespace tarvo::runtime::chat
