// The summariser against the gateway on loopback.
#include "llm/compact_summary_client.h"

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/json.h"
#include "llm/gateway_test_support.h"

namespace tarvo::llm {
namespace {

using nlohmann::json;
using testing::AppLog;
using testing::GatewayHarness;

json msg(const char* role, const std::string& content) { return json{{"role", role}, {"content", content}}; }

// Body of the 400 answer that marks a prompt as too long; the tests below look for its message
// inside the final error.
constexpr const char* kTooLong =
    R"({"error":{"type":"invalid_request_error","message":"prompt too long: 250000 tokens > 200000 maximum"}})";

// The member order matters: client is built from a handle of h, so h must come before it, and
// being destroyed in reverse order, the client goes first.
struct Summariser {
  tarvo::testing::FreshHome home;
  GatewayHarness h;
  GatewayCompactSummaryClient client{h.gateway_handle()};

  // The conversation id "conv-s" and run id "run-9" are fixed here because the expected log lines
  // and request bodies spell them out. Without a trace, the log shows trace_id=None.
  SummaryResult summarize(std::vector<json> messages, std::optional<std::string> trace = std::nullopt) {
    ModelConfig config;
    config.cloud_model = "cloud-hint";
    config.primary_api_key = "sk-setting";
    config.thinking_type = "disabled";
    return h.run(
        client.summarize("conv-s", std::move(messages), config, std::move(trace), std::string("run-9")));
  }
  // The user text of each summarisation request sent.
  std::vector<std::string> sent_transcripts() {
    std::vector<std::string> out;
    for (const auto& body : h.cloud().gateway_bodies())
      out.push_back(to_json_text(body["context"]["messages"]));
    return out;
  }
};

TEST(CompactSummary, NothingToRenderSendsNothing) {
  Summariser s;
  AppLog log;
  // A compact boundary and an earlier compact summary: neither leaves any text to summarise,
  // although the list is not empty.
  const std::vector<json> input = {json{{"role", "user"}, {"content", "b"}, {"subtype", "compact_boundary"}},
                                   json{{"role", "assistant"}, {"content", "s"}, {"isCompactSummary", true}}};
  auto r = s.summarize(input);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(s.h.cloud().gateway_requests().empty());
  // The log counts the raw input, so it reports two messages and their full serialized size even
  // though nothing was rendered.
  EXPECT_EQ(
      log.lines_with("[compact][summary-skip-empty-input] conv=conv-s raw_messages=2 serialized_chars=" +
                     std::to_string(serialized_size(input)) + " trace_id=None run_id=Some(\"run-9\")")
          .size(),
      1u);
  // An empty list ends the same way: success with an empty string, not an error.
  EXPECT_EQ(*s.summarize({}), "");
}

TEST(CompactSummary, ReplyIsReturnedAsReceivedFromOneRequestWithTheFixedPrompt) {
  Summariser s;
  s.h.cloud().set_gateway_json_answer(
      R"({"content":[{"type":"text","text":"  以下是对话历史摘要：[PERSON_2] 要报表"}],"stop_reason":"end_turn","usage":{"input":9,"output":5}})");
  AppLog log;
  auto r = s.summarize({msg("user", "做一份报表"), msg("assistant", "好的")}, std::string("manual-compact"));
  ASSERT_TRUE(r) << r.error().display();
  // The leading spaces survive, so the reply is not trimmed, but the [PERSON_2] placeholder is
  // replaced.
  EXPECT_EQ(*r, "  以下是对话历史摘要：[已脱敏] 要报表");

  ASSERT_EQ(s.h.cloud().gateway_bodies().size(), 1u);
  json body = s.h.cloud().gateway_bodies()[0];
  EXPECT_EQ(body["context"]["system"][0]["text"], summary_system_prompt());
  EXPECT_FALSE(body["context"]["system"][0].contains("cache"));
  // Both input messages travel inside one request message, which is why the log below has
  // raw_messages=2 but chat_messages=1.
  ASSERT_EQ(body["context"]["messages"].size(), 1u);
  EXPECT_EQ(body["options"]["max_output_tokens"], 8000);
  EXPECT_EQ(body["stream"], false);
  EXPECT_FALSE(body.contains("tools"));
  // The conversation id appears in the log lines but is not sent, matching sticky_conv=None below.
  EXPECT_FALSE(body.contains("conversation_id"));
  EXPECT_EQ(body["trace_id"], "manual-compact");
  EXPECT_EQ(body["run_id"], "run-9");
  EXPECT_EQ(
      log.lines_with("[compact][summary-attempt] conv=conv-s attempt=1/4 raw_messages=2 chat_messages=1 "
                     "serialized_chars=")
          .size(),
      1u);
  EXPECT_EQ(
      log.lines_with(
             "max_tokens=8000 sticky_conv=None trace_id=Some(\"manual-compact\") run_id=Some(\"run-9\")")
          .size(),
      1u);
  // r->size() counts UTF-8 bytes, so summary_chars is a byte count here, taken after the
  // placeholder was replaced.
  EXPECT_EQ(log.lines_with("[compact][summary-ok] conv=conv-s attempt=1/4 summary_chars=" +
                           std::to_string(r->size()) + " raw_messages=2 chat_messages=1")
                .size(),
            1u);
}

TEST(CompactSummary, BlankReplyFailsAfterOneRequest) {
  Summariser s;
  // Spaces and a newline only: the reply is not an empty string, yet it counts as an empty summary
  // and is not asked for again.
  s.h.cloud().set_gateway_json_answer(
      R"({"content":[{"type":"text","text":"  \n "}],"stop_reason":"end_turn"})");
  AppLog log;
  auto r = s.summarize({msg("user", "hi")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AgentRunError::llm("compact_summary returned empty summary"));
  EXPECT_EQ(s.h.cloud().gateway_requests().size(), 1u);
  EXPECT_EQ(log.lines_with("[compact][summary-empty-response] conv=conv-s attempt=1/4").size(), 1u);
}

TEST(CompactSummary, OtherFailuresAreNotRetriedHere) {
  Summariser s;
  // This failure says "no such model" and not that the prompt is too long, so the input is not
  // reduced and the error comes back as Kind::Llm after one request.
  s.h.cloud().set_gateway_mode(test::GatewayMode::BadRequest400);
  AppLog log;
  auto r = s.summarize({msg("user", "hi")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AgentRunError::Kind::Llm);
  EXPECT_TRUE(r.error().message.starts_with("compact_summary failed: ")) << r.error().message;
  EXPECT_NE(r.error().message.find("no such model"), std::string::npos);
  EXPECT_EQ(s.h.cloud().gateway_requests().size(), 1u);
  EXPECT_EQ(log.lines_with("[compact][summary-error] conv=conv-s attempt=1/4").size(), 1u);
}

TEST(CompactSummary, PromptTooLongShrinksTheInputUntilTheAttemptsRunOut) {
  Summariser s;
  // One answer more than the four attempts use, so a fifth request would show up in the count
  // below instead of being stopped by a lack of answers.
  for (int i = 0; i < 5; ++i) s.h.cloud().queue_gateway_answer(400, kTooLong);
  // One system message plus 12 question and answer pairs makes 25 messages.
  std::vector<json> input = {msg("system", "rules")};
  for (int g = 0; g < 12; ++g) {
    input.push_back(msg("user", "question " + std::to_string(g)));
    input.push_back(msg("assistant", "answer " + std::to_string(g)));
  }
  AppLog log;
  auto r = s.summarize(input);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AgentRunError::Kind::PromptTooLong);
  EXPECT_TRUE(r.error().message.starts_with("compact_summary PTL exhausted after 3 retries: "))
      << r.error().message;
  EXPECT_NE(r.error().message.find("prompt too long: 250000 tokens"), std::string::npos);

  auto sent = s.sent_transcripts();
  // The first attempt plus three retries.
  ASSERT_EQ(sent.size(), 4u);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_LT(sent[i].size(), sent[i - 1].size()) << i;
  // 12 groups lose 3, then 9 lose 2, then 7 lose 2: the oldest questions go first.
  EXPECT_EQ(sent[1].find("question 2\\"), std::string::npos);
  EXPECT_NE(sent[1].find("question 3"), std::string::npos);
  // By the last attempt 3 + 2 + 2 = 7 groups are gone, questions 0 to 6, so question 7 is the
  // oldest one left.
  EXPECT_NE(sent[3].find("question 7"), std::string::npos);
  EXPECT_EQ(sent[3].find("question 6\\"), std::string::npos);
  // 19 is the system message plus the 9 remaining pairs. The size before the retry is that of the
  // whole input.
  EXPECT_EQ(log.lines_with("[compact][summary-ptl-retry] conv=conv-s attempt=1/4 next_raw_messages=19 "
                           "serialized_chars_before=" +
                           std::to_string(serialized_size(input)))
                .size(),
            1u);
  // The fourth failure logs the exhausted line instead of another retry.
  EXPECT_EQ(log.lines_with("[compact][summary-ptl-retry]").size(), 3u);
  // 11 is the system message plus the last 5 pairs.
  EXPECT_EQ(log.lines_with("[compact][summary-ptl-exhausted] conv=conv-s attempt=4/4 raw_messages=11").size(),
            1u);
}

TEST(CompactSummary, AListThatCannotShrinkFailsAtOnce) {
  Summariser s;
  s.h.cloud().queue_gateway_answer(400, kTooLong);
  AppLog log;
  // A single short message has no older group to drop and is too short to be cut, so the reduction
  // returns it unchanged. Sending it again could not help, so the call gives up with three
  // attempts unused.
  auto r = s.summarize({msg("user", "just one message")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AgentRunError::Kind::PromptTooLong);
  // The wording differs from the exhausted case, while the error kind is the same.
  EXPECT_TRUE(r.error().message.starts_with("compact_summary PTL retry could not reduce messages: "))
      << r.error().message;
  EXPECT_EQ(s.h.cloud().gateway_requests().size(), 1u);
  EXPECT_EQ(
      log.lines_with("[compact][summary-ptl-retry-stalled] conv=conv-s attempt=1/4 raw_messages=1").size(),
      1u);
}

}  // namespace
}  // namespace tarvo::llm
