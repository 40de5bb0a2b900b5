/*
 * Drives whole chat turns through a scripted host to check when the history is replaced by a
 * summary, in what order the result is stored, and what the turn does when one of those steps
 * fails. One fixture starts with a history past the automatic threshold, the other with a short
 * one for turns where the model refuses the prompt. A test scripts the host, calls run(), then
 * compares the host's recorded calls, boundaries and requests with the log lines and bus events.
 * The host, its script and the compact client must be in place before run().
 */
#include "runtime/chat/turn_compaction.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/task.h"
#include "llm/gateway_test_support.h"
#include "support/log_capture.h"
#include "turn_fixture.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;
using testing::answer_step;

// Answers every summary request with a fixed text and counts the requests.
class FixedSummariser final : public llm::CompactSummaryClient {
 public:
  // The arguments are ignored, so the summary is the same whatever history or model the turn
  // passes in.
  async::Task<llm::SummaryResult> summarize(std::string, std::vector<json>, llm::ModelConfig,
                                            std::optional<std::string>, std::optional<std::string>) override {
    ++calls;
    co_return std::string("关键事实=总额 42");
  }
  // Not atomic and not locked: the tests read it after run() has returned.
  int calls = 0;
};

// Turns whose history is compacted before the first model step, without the model having to refuse
// anything. The log capture is tied to the driver's log target, because the order of the steps is
// read from its lines.
class TurnAutoCompact : public testing::TurnFixture {
 protected:
  // The base SetUp has to come first: gtest calls TearDown even for a skipped test, and TearDown
  // needs the started runtime. An override in the environment would replace the 4000-character
  // threshold these tests count on, so they are skipped then.
  void SetUp() override {
    TurnFixture::SetUp();
    if (std::getenv("TARVO_AUTOCOMPACT_THRESHOLD_CHARS")) GTEST_SKIP() << "threshold override set";
    prepare(*host_);
    driver_->compact_client = summariser_;
  }
  // A 34000-token window puts the threshold at 4000 characters; the stored history is well past it.
  static void prepare(testing::ScriptedHost& host) {
    // Takes the host as a parameter so that a test which replaces host_ can prepare the new one in
    // the same way. The threshold is (34000 - 33000) * 4 = 4000, and the first message alone has
    // 6000 characters.
    host.settings.context_window = 34000;
    host.history = {json{{"content", std::string(6000, 'x')}, {"id", "h1"}, {"role", "user"}},
                    json{{"content", "earlier answer"}, {"id", "h2"}, {"role", "assistant"}}};
  }
  // Cuts each captured line down to its two leading tags, so lines can be compared without their
  // ids and counts.
  std::vector<std::string> auto_compact_lines() const {
    std::vector<std::string> out;
    for (const auto& line : log_.messages_with("[auto-compact][")) {
      // "[auto-compact]" is 14 characters long, so the search starts at the second "[" and finds
      // the bracket that closes the second tag. "[auto-compact][event-ok] conv=..." becomes
      // "[auto-compact][event-ok]".
      const auto end = line.find(']', 14);
      out.push_back(line.substr(0, end + 1));
    }
    return out;
  }
  std::shared_ptr<FixedSummariser> summariser_ = std::make_shared<FixedSummariser>();
  tarvo::testing::ProcessLog log_{"app_lib::runtime::chat::chat_turn_driver"};
};

// The expected values follow four characters for each token above 33000: 128000 gives 95000 * 4 =
// 380000, and 33001 gives 4. At 33000 and below the result stays at 0 instead of wrapping round in
// unsigned arithmetic, and the largest window gives the largest value instead of an overflowed
// product.
TEST_F(TurnAutoCompact, ThresholdFollowsTheWindow) {
  struct Case {
    std::uint64_t window, threshold;
  } cases[] = {{200000, 668000}, {128000, 380000}, {33001, 4}, {33000, 0}, {1000, 0},
               {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}};
  for (const auto& c : cases) EXPECT_EQ(turn_autocompact_threshold(c.window), c.threshold) << c.window;
  // The window goes into both window fields unchanged, while the character threshold is derived
  // from it by the same rule as above.
  const PreprocessSettings config = turn_preprocess_config(128000, {"r"}, "chat_turn");
  EXPECT_EQ(config.query_source, "chat_turn");
  EXPECT_EQ(config.context_window_tokens, 128000u);
  EXPECT_EQ(config.context_window, 128000u);
  EXPECT_EQ(config.threshold_chars, 380000u);
  EXPECT_EQ(config.context_blocks, std::vector<std::string>{"r"});
}

// Collection stops at the first message that is not an artifact: in the first case the summary
// after the plain message is left out, and a plain message in front gives an empty list. The last
// id comes from the final message, from msgId for the summary and from id for the marker, and is
// absent when the message has neither.
TEST_F(TurnAutoCompact, LeadingArtifactsAndTheirLastId) {
  const json summary{{"content", "s"}, {"isCompactSummary", true}, {"msgId", "m-s"}, {"role", "user"}};
  const json marker{{"id", "m-b"}, {"role", "system"}, {"subtype", "compact_boundary"}};
  const json plain{{"content", "hi"}, {"id", "m-u"}, {"role", "user"}};
  EXPECT_EQ(collect_compact_artifact_messages({marker, summary, plain, summary}), (std::vector<json>{marker, summary}));
  EXPECT_TRUE(collect_compact_artifact_messages({plain, marker}).empty());
  EXPECT_EQ(last_compact_message_id({marker, summary}), "m-s");
  EXPECT_EQ(last_compact_message_id({summary, marker}), "m-b");
  EXPECT_EQ(last_compact_message_id({json{{"role", "system"}}}), std::nullopt);
  EXPECT_EQ(fmt_optional_id(std::nullopt), "None");
  EXPECT_EQ(fmt_optional_id("t1"), "Some(\"t1\")");
}

TEST_F(TurnAutoCompact, BoundaryIsStoredAfterTranscriptAndEventAndSeenNextIteration) {
  host_->agents_md = {AgentsMdEntry{"/w/AGENTS.md", "规则一"}};
  // The tool call forces a second iteration, which is needed to see what the turn does with a
  // boundary it stored in the first.
  host_->steps = {testing::tool_step({testing::call("c1")}), answer_step("done")};
  auto result = run();
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");
  EXPECT_GE(summariser_->calls, 1);

  // These are ASSERTs because the code below reads element 0, and going on with an empty vector
  // would be undefined behaviour.
  ASSERT_GE(host_->boundaries().size(), 1u);
  ASSERT_GE(host_->compact_messages().size(), 1u);
  const auto lines = auto_compact_lines();
  // Gives the position of the first line with this tag, or lines.size() when there is none.
  auto at = [&](const std::string& tag) {
    return std::find(lines.begin(), lines.end(), tag) - lines.begin();
  };
  // A missing tag would pass on the right-hand side of a comparison, since its position is
  // lines.size(). The last check closes that gap: the final tag must lie inside the list, and as
  // each earlier position is smaller, all four tags must have been found.
  EXPECT_LT(at("[auto-compact][boundary-ready]"), at("[auto-compact][persist-transcript-ok]"));
  EXPECT_LT(at("[auto-compact][persist-transcript-ok]"), at("[auto-compact][event-ok]"));
  EXPECT_LT(at("[auto-compact][event-ok]"), at("[auto-compact][persist-boundary-ok]"));
  EXPECT_LT(at("[auto-compact][persist-boundary-ok]"), static_cast<long>(lines.size()));

  // The event has to name the same boundary the host stored, or a listener could not match the
  // two.
  const auto events = recorder_->all<events::event::CompactCompleted>();
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].boundary_id, host_->boundaries()[0].id);
  EXPECT_EQ(events[0].trigger, "auto");

  // The model's first request already sees the compacted history; the second carries the project context
  // because the conversation now has a boundary.
  const auto requests = host_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const bool starts_compacted = !requests[0].messages.empty() &&
                                collect_compact_artifact_messages(requests[0].messages).size() > 0;
  EXPECT_TRUE(starts_compacted) << requests[0].messages.front().dump();
  bool has_project_block = false;
  // rfind with position 0 tests for a prefix. The block must both start with the project header
  // and contain the rule from agents_md, so a header without the scripted text does not pass.
  for (const auto& b : requests[1].context_blocks)
    has_project_block |= b.text.rfind("<project_context>\n<system-reminder>\nProject instructions", 0) == 0 &&
                         b.text.find("规则一") != std::string::npos;
  EXPECT_TRUE(has_project_block);
  // The second iteration asked for the latest boundary after the first one was stored.
  const auto calls = host_->calls();
  // The second search starts at the stored position, so an earlier lookup does not count. If the
  // boundary was never stored, both searches give end() and the check fails.
  const auto stored = std::find(calls.begin(), calls.end(), "persist_compact_boundary");
  EXPECT_NE(std::find(stored, calls.end(), "latest_compact_boundary"), calls.end());
}

// Each case refuses the first call of one operation and expects the turn to succeed all the same,
// with one log line for the failure, one CompactCompleted event and one model request.
TEST_F(TurnAutoCompact, EveryStepFailureOnlyLogsAndTheNextStepRuns) {
  struct Case {
    const char* op;
    const char* log_text;
  } cases[] = {
      {"persist_compact_messages", "[auto-compact][persist-transcript-error]"},
      {"persist_compact_boundary", "[auto-compact][persist-boundary-error]"},
      {"latest_compact_boundary", "[run_chat_turn_s4] latest_compact_boundary failed: "},
  };
  for (const auto& c : cases) {
    // A new host starts its call counters at zero, so "call 1" means the first call of this case.
    // The driver, the recorder and the log capture are kept from the case before.
    host_ = std::make_shared<testing::ScriptedHost>();
    prepare(*host_);
    host_->failures[c.op] = {1};
    log_.clear();
    // The recorder still holds the events of the earlier cases, so the check below looks at the
    // increase and not at the total.
    const std::size_t events_before = recorder_->all<events::event::CompactCompleted>().size();
    host_->steps = {answer_step("done")};
    auto result = run();
    ASSERT_TRUE(result && *result) << c.op << ": " << (result && !*result ? result->error().message() : "");
    EXPECT_EQ(log_.messages_with(c.log_text).size(), 1u) << c.op;
    EXPECT_EQ(recorder_->all<events::event::CompactCompleted>().size(), events_before + 1) << c.op;
    // The host notes a call before it decides to refuse it, so this holds in the case where
    // storing the boundary is the step that fails.
    EXPECT_TRUE(host_->called("persist_compact_boundary")) << c.op;
    EXPECT_EQ(host_->requests().size(), 1u) << c.op;
  }
}

}  // namespace
}  // namespace tarvo::runtime::chat

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;
using testing::answer_step;

// Turns in which compaction is set off by the model's refusal of the prompt. No compact client is
// installed here; a test that wants the recovery to succeed sets one itself.
class TurnPromptTooLong : public testing::TurnFixture {
 protected:
  void SetUp() override {
    TurnFixture::SetUp();
    // Below every normal threshold, so only the recovery compacts.
    host_->history = {json{{"content", std::string(3000, 'x')}, {"id", "h1"}, {"role", "user"}},
                      json{{"content", "earlier answer"}, {"id", "h2"}, {"role", "assistant"}}};
  }
  // A scripted step that is an error instead of an outcome. The host still records the request it
  // answers, so a refused prompt counts in requests().
  static LlmStepResult too_long() {
    return tl::unexpected(llm::AgentRunError::prompt_too_long("input exceeds the context window"));
  }
  std::shared_ptr<FixedSummariser> summariser_ = std::make_shared<FixedSummariser>();
  tarvo::testing::ProcessLog log_{"app_lib::runtime::chat::chat_turn_driver"};
};

// The refused request and its retry make two requests and two iterations, with one summary and one
// boundary between them.
TEST_F(TurnPromptTooLong, RecoveryStoresTheBoundaryAndAsksAgain) {
  driver_->compact_client = summariser_;
  host_->steps = {too_long(), answer_step("shorter now")};
  auto result = run();
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");
  EXPECT_TRUE(std::holds_alternative<events::turn_outcome::Success>((*result)->outcome));
  EXPECT_EQ((*result)->iterations, 2u) << "the retry counts as an iteration";
  EXPECT_EQ(summariser_->calls, 1);
  ASSERT_EQ(host_->boundaries().size(), 1u);
  ASSERT_EQ(host_->requests().size(), 2u);
  EXPECT_FALSE(collect_compact_artifact_messages(host_->requests()[1].messages).empty());

  // The ids are made during the turn, so the expected lines are put together from the stored
  // record. They are used as prefixes, which lets the first one end before the message count.
  const std::string conv = host_->boundaries()[0].conversation_id, id = host_->boundaries()[0].id;
  const std::vector<std::string> expected = {
      "[auto-compact][persist-transcript-ok] conv=" + conv + " boundary_id=" + id + " path=ptl_recovery compact_messages=",
      "[auto-compact][event-ok] conv=" + conv + " boundary_id=" + id + " path=ptl_recovery event=compact_completed",
      "[auto-compact][persist-boundary-ok] conv=" + conv + " boundary_id=" + id + " path=ptl_recovery",
  };
  // Matches are gathered in log order, so comparing the whole vector checks order and number
  // together: a line that is missing, repeated or out of place makes it differ. The boundary-ready
  // line matches none of the prefixes and is checked on its own below.
  std::vector<std::string> seen;
  for (const auto& line : log_.messages_with("path=ptl_recovery"))
    for (const auto& e : expected)
      if (line.rfind(e, 0) == 0) seen.push_back(e);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(log_.messages_with("[auto-compact][boundary-ready] conv=" + conv + " boundary_id=" + id +
                               " trigger=Auto path=ptl_recovery compact_messages=")
                .size(),
            1u);
  // The normal preprocessing of the retry sees that boundary as the latest.
  const auto calls = host_->calls();
  const auto stored = std::find(calls.begin(), calls.end(), "persist_compact_boundary");
  EXPECT_NE(std::find(stored, calls.end(), "latest_compact_boundary"), calls.end());
}

// The summary is asked of the host's model over the gateway on loopback: a summary compacts (also when the
// model refused the prompt as too long, which is then asked again); an error or a blank summary leaves the
// history as it was and the turn goes on.
TEST_F(TurnPromptTooLong, LoopbackSummariserWithTheHostsModel) {
  llm::testing::GatewayHarness gateway;
  llm::ModelConfig model;
  model.primary_api_key = "sk-setting";
  model.cloud_model = "cloud-hint";
  model.thinking_type = "disabled";
  // Wraps the text in the JSON body of a finished answer with a single text block. The gateway is
  // captured by reference and outlives the lambda.
  auto summary_answer = [&gateway](std::string text) {
    gateway.cloud().set_gateway_json_answer(
        json{{"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})}, {"stop_reason", "end_turn"}}
            .dump());
  };
  struct Case {
    const char* name;
    std::function<void()> answer;
    bool model_refuses_first;
    bool compacts;
  };
  // The first case compacts before the model is asked, the second after a refusal. The last two do
  // send a summary request but get nothing usable, so they must leave no boundary.
  const Case cases[] = {
      {"summary", [&] { summary_answer("关键事实=总额 42"); }, false, true},
      {"prompt too long, compacted and asked again", [&] { summary_answer("关键事实=总额 42"); }, true, true},
      {"blank summary", [&] { summary_answer("   "); }, false, false},
      {"gateway refuses", [&] { gateway.cloud().set_gateway_mode(test::GatewayMode::BadRequest400); }, false, false},
  };
  for (const auto& c : cases) {
    host_ = std::make_shared<testing::ScriptedHost>();
    // A threshold of 4000 characters; the model's own window when only the recovery is to compact.
    if (!c.model_refuses_first) host_->settings.context_window = 34000;
    host_->settings.summary_model = model;
    // Past the threshold; below it when only the recovery is to compact.
    const std::size_t history_chars = c.model_refuses_first ? 3000 : 6000;
    host_->history = {json{{"content", std::string(history_chars, 'x')}, {"id", "h1"}, {"role", "user"}},
                      json{{"content", "earlier answer"}, {"id", "h2"}, {"role", "assistant"}}};
    driver_->compact_client = std::make_shared<llm::GatewayCompactSummaryClient>(gateway.gateway_handle());
    // One gateway serves all the cases, so its list of bodies keeps growing and only an increase
    // shows that this case asked for a summary.
    const std::size_t sent_before = gateway.cloud().gateway_bodies().size();
    c.answer();
    host_->steps = {answer_step("done")};
    // The refusal goes in front of the answer, giving the script "too long", then "done".
    if (c.model_refuses_first) host_->steps.push_front(too_long());
    auto result = run();
    ASSERT_TRUE(result && *result) << c.name << ": "
                                   << (result && !*result ? result->error().message() : "no result");
    EXPECT_GT(gateway.cloud().gateway_bodies().size(), sent_before) << c.name << ": the summary was asked for";
    EXPECT_EQ(host_->boundaries().empty(), !c.compacts) << c.name;
    EXPECT_EQ(host_->requests().size(), c.model_refuses_first ? 2u : 1u) << c.name;
    if (!c.compacts) continue;
    // dump() leaves non-ASCII characters unescaped by default, so the summary text can be searched
    // for as it stands.
    bool summary_stored = false;
    for (const auto& batch : host_->compact_messages())
      for (const auto& m : batch) summary_stored |= m.dump().find("总额 42") != std::string::npos;
    EXPECT_TRUE(summary_stored) << c.name;
    EXPECT_FALSE(collect_compact_artifact_messages(host_->requests().back().messages).empty()) << c.name;
  }
}

// The second scripted answer must stay unused. The turn ends with an error that shows up in three
// places: the returned result, one StreamError event and one stored assistant message carrying the
// error kind.
TEST_F(TurnPromptTooLong, WithoutRetryTheTurnEndsOnTheTerminalPath) {
  // No summariser: no boundary, so nothing to retry with.
  host_->steps = {too_long(), answer_step("never asked")};
  auto result = run();
  // The outer value says that the run came to an end, the inner one that the turn itself failed.
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(host_->requests().size(), 1u);
  EXPECT_TRUE(host_->boundaries().empty());
  EXPECT_TRUE(log_.messages_with("path=ptl_recovery").empty());
  const auto errors = recorder_->all<events::event::StreamError>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].raw_error, "prompt_too_long");
  ASSERT_EQ(host_->assistant_errors().size(), 1u);
  EXPECT_EQ(host_->assistant_errors()[0]->kind, storage::file_store::MessageErrorKind::PromptTooLong);
}

// The refused step uses up the single allowed iteration. The boundary is still stored, but no
// second request goes out, and the turn reports the limit as its outcome and not as an error.
TEST_F(TurnPromptTooLong, RetryOnTheLastIterationEndsAtTheLimit) {
  driver_->compact_client = summariser_;
  host_->overrides.max_iterations = 1;
  host_->steps = {too_long(), answer_step("never asked")};
  auto result = run();
  ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "no result");
  EXPECT_TRUE(std::holds_alternative<events::turn_outcome::MaxIterationsReached>((*result)->outcome));
  EXPECT_EQ(host_->requests().size(), 1u);
  EXPECT_EQ(host_->boundaries().size(), 1u);
}

}  // namespace
}  // namespace tarvo::runtime::chat
