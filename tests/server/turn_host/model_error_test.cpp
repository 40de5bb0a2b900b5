/*
 * Pins how the text of a failed model call becomes an error kind with a message for the user, a
 * retry decision, a stream reset reason and a one-line detail. Raw texts go straight into the
 * turn_host functions, mostly from tables, and the results are compared, so the rows also record
 * which rule wins when a text matches several. The later tests cover the JSON envelope that may be
 * embedded in such a text: where it is found, when it is rejected as a whole, and which of its
 * fields reach the detail.
 */
#include "server/turn_host/model_error.h"

#include <string>

#include <gtest/gtest.h>

#include "server/turn_host/gateway_structured_error.h"

namespace tarvo::server {
namespace {

using Kind = llm::AgentRunError::Kind;
using runtime::events::StreamResetReason;

// Repeats whole pieces, not bytes, so a multi-byte character such as 错 is never split. A count of
// zero or less gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// One text with the kind and message it must produce. The strings are owned because some rows are
// put together at run time by repeat.
struct ClassifyCase {
  const char* name;
  std::string text;
  Kind kind;
  std::string message;
};

// The order of the rules shows in texts that match more than one. "429 登录已过期" holds a rate limit
// status and a login text, and the login rule must win. A number is matched as a plain substring,
// which is why "code 5000" is treated like a 500.
TEST(ModelErrorClassification, ClassifiesInTheListedOrder) {
  // Lists two losses, yet the expected message names deep thinking alone: reasoning gets a
  // sentence of its own that takes the place of the list. Names without such a sentence are joined
  // with 、 instead, and entries that are not strings are skipped, so ["A",1,"B"] reads A、B.
  const std::string switch_env =
      R"({"error":{"handling":"manual_decision_required","retryable":true,"message":"换模型？","alternatives":[{"capability_loss":["tool_calling","reasoning"]}]}})";
  // A 413 needs the word prompt beside it to count as too long; otherwise the raw text is wrapped
  // in the generic message. That wrapping cuts by characters: 150 become 100 plus "...", while 40
  // stay whole although they take 120 bytes in UTF-8. For the losses, the mere presence of
  // capability_loss hides the capabilityLoss alias, even when its value is not an array.
  const ClassifyCase cases[] = {
      {"413 with prompt", "stream error (413 Payload Too Large): prompt", Kind::PromptTooLong,
       std::string(turn_host::kContextTooLongText)},
      {"413 alone falls through", "stream error (413 Payload Too Large): body", Kind::Llm,
       "服务异常：stream error (413 Payload Too Large): body。请重试。"},
      {"login text beats 429", "429 登录已过期", Kind::LoginExpired, ""},
      {"401 unauthorized", "status 401 unauthorized", Kind::Llm, std::string(turn_host::kBadKeyText)},
      {"context length", "Maximum Context Length exceeded", Kind::PromptTooLong,
       std::string(turn_host::kContextTooLongText)},
      {"rate limit", "Rate Limit hit", Kind::Llm, std::string(turn_host::kRateLimitedText)},
      {"quota", "quota used", Kind::LlmWithDetail, std::string(turn_host::kBalanceText)},
      {"timed out", "request timed out", Kind::Llm, std::string(turn_host::kConnectTimeoutText)},
      {"connection", "connection closed", Kind::Llm, std::string(turn_host::kNetworkText)},
      {"5000 contains 500", "code 5000", Kind::Llm, std::string(turn_host::kUnavailableText)},
      {"structured rate limited", R"({"error":{"code":"rate_limited","retryable":false}})", Kind::Llm,
       std::string(turn_host::kRateLimitedText)},
      {"structured auth", R"(x {"error":{"code":"token_expired"}})", Kind::LoginExpired, ""},
      {"structured balance", R"({"error":{"code":"insufficient_balance"}})", Kind::LlmWithDetail,
       std::string(turn_host::kBalanceText)},
      {"other code with message", R"({"error":{"code":"weird","message":"自带说明"}})", Kind::Llm,
       "自带说明"},
      {"other code, quota in code", R"({"error":{"code":"quota_gone"}})", Kind::LlmWithDetail,
       std::string(turn_host::kBalanceText)},
      {"no code, message", R"({"error":{"message":"only message"}})", Kind::Llm, "only message"},
      {"model switch with loss", switch_env, Kind::Llm, "换模型？ 自动切换会丢失深度思考能力。"},
      {"model switch default text", R"({"error":{"handling":"manual_decision_required"}})", Kind::Llm,
       std::string(turn_host::kModelSwitchText)},
      {"loss list of strings",
       R"({"error":{"handling":"manual_decision_required","message":"m","alternatives":[{"capability_loss":["A",1,"B"]}]}})",
       Kind::Llm, "m 自动切换会丢失以下能力：A、B。"},
      {"loss empty list",
       R"({"error":{"handling":"manual_decision_required","message":"m","alternatives":[{"capability_loss":[]}]}})",
       Kind::Llm, "m"},
      {"loss key not array hides alias",
       R"({"error":{"handling":"manual_decision_required","message":"m","alternatives":[{"capability_loss":"x","capabilityLoss":["reasoning"]}]}})",
       Kind::Llm, "m"},
      {"alias used when key absent",
       R"({"error":{"handling":"manual_decision_required","message":"m","alternatives":[{"capabilityLoss":["opaque_state_replay"]}]}})",
       Kind::Llm, "m 自动切换会丢失多轮思考回放能力。"},
      {"150 chinese characters", repeat("错", 150), Kind::Llm,
       "服务异常：" + repeat("错", 100) + "...。请重试。"},
      {"40 chinese characters", repeat("错", 40), Kind::Llm, "服务异常：" + repeat("错", 40) + "。请重试。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const llm::AgentRunError e = turn_host::classify_model_error(c.text);
    EXPECT_EQ(e.kind, c.kind);
    // For an expired login the kind alone is checked; the message of such a row is not compared.
    if (c.kind != Kind::LoginExpired) {
      EXPECT_EQ(e.message, c.message);
    }
  }
}

// Asks both functions about the same text, because the answers are independent: a rate_limited
// envelope with retryable false must not be retried, yet its reset reason is still RateLimited.
TEST(ModelErrorClassification, RetryAndResetReason) {
  struct Case {
    const char* text;
    bool retryable;
    StreamResetReason reason;
  };
  // A boolean retryable in the envelope overrides what the surrounding text suggests, so "status
  // 500" with false is not retried. A null counts as no statement, and the 503 beside it decides.
  // A required manual decision blocks the retry even when retryable is true. NetworkFlap is also
  // the reason for a text that matches nothing.
  const Case cases[] = {
      {"connection reset by peer", true, StreamResetReason::NetworkFlap},
      {"upstream 503", true, StreamResetReason::UpstreamBusy},
      {"nothing known", false, StreamResetReason::NetworkFlap},
      {"HTTP 429", true, StreamResetReason::RateLimited},
      {R"({"error":{"handling":"manual_decision_required","retryable":true}})", false,
       StreamResetReason::UpstreamBusy},
      {R"(timeout {"error":{"retryable":false}})", false, StreamResetReason::NetworkFlap},
      {R"({"error":{"code":"rate_limited","retryable":false}})", false, StreamResetReason::RateLimited},
      {R"(503 {"error":{"retryable":null}})", true, StreamResetReason::UpstreamBusy},
      {R"(status 500 {"error":{"retryable":false}})", false, StreamResetReason::UpstreamBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(turn_host::is_retryable_model_error(c.text), c.retryable);
    EXPECT_EQ(turn_host::stream_reset_reason_for(c.text), c.reason);
  }
}

// The detail is built from the status in the parentheses and the fields of the envelope, joined by
// a middle dot. This envelope has no message, so that part is left out without an empty slot.
TEST(ModelErrorClassification, DetailTravelsWithBalanceAndLogin) {
  const std::string text =
      R"(Tarvo v2 stream error (402 Payment Required): {"error":{"code":"insufficient_balance","retryable":false}})";
  const llm::AgentRunError e = turn_host::classify_model_error(text);
  ASSERT_EQ(e.kind, Kind::LlmWithDetail);
  EXPECT_EQ(e.detail, "402 Payment Required \u00B7 code=insufficient_balance \u00B7 retryable=false");
  // The displayed text is a prefix plus the message; the detail is not part of it and has to be
  // read separately.
  EXPECT_EQ(e.display(), "LLM error: " + std::string(turn_host::kBalanceText));
  // A login error without an envelope has no detail at all, as opposed to an empty string.
  EXPECT_EQ(turn_host::classify_model_error("未登录").detail, std::nullopt);
}

// The limit counts code points and the ellipsis comes on top of it, so a cut result is three
// characters longer than the limit. A text exactly as long as the limit stays unchanged. With
// limit 0 an empty text stays empty, while "x" is reduced to the bare ellipsis.
TEST(ModelErrorClassification, TruncateCountsScalarValues) {
  EXPECT_EQ(turn_host::truncate_with_ellipsis("abc", 3), "abc");
  EXPECT_EQ(turn_host::truncate_with_ellipsis("abcd", 3), "abc...");
  EXPECT_EQ(turn_host::truncate_with_ellipsis("登录已过期", 2), "登录...");
  EXPECT_EQ(turn_host::truncate_with_ellipsis("", 0), "");
  EXPECT_EQ(turn_host::truncate_with_ellipsis("x", 0), "...");
}

// The envelope has to start at the first brace and run to the end of the text, white space aside.
// There is no second try at a later brace, so "{bad} " in front hides a valid envelope, and "more"
// behind it spoils one.
TEST(GatewayStructuredError, WhereTheEnvelopeIsFound) {
  struct Case {
    const char* name;
    std::string text;
    bool found;
  };
  // One bad field rejects the whole record: a repeated code or a retryable that is a string leaves
  // nothing to read. Unknown keys are ignored both inside error and next to it.
  const Case cases[] = {
      {"whole text with white space", "  {\"error\":{\"code\":\"a\"}}\n ", true},
      {"after a status line", "stream error (429 Too Many Requests): {\"error\":{\"code\":\"a\"}}", true},
      {"followed by more text", "stream error (429 x): {\"error\":{\"code\":\"a\"}}\nmore", false},
      {"error null", "{\"error\":null}", false},
      {"first brace belongs elsewhere", "{bad} {\"error\":{\"code\":\"a\"}}", false},
      {"extra keys ignored", "{\"error\":{\"code\":\"a\",\"request_id\":7},\"trace\":1}", true},
      {"code twice", "{\"error\":{\"code\":\"a\",\"code\":\"b\"}}", false},
      {"wrong type", "{\"error\":{\"retryable\":\"yes\"}}", false},
      {"error a string", "{\"error\":\"boom\"}", false},
      {"no error key", "{\"detail\":{}}", false},
      {"no brace", "plain failure", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(turn_host::parse_gateway_structured_error(c.text).has_value(), c.found);
  }
  // A null retryable is accepted and reads as absent. The elements of alternatives are not checked
  // here, so a bare number is kept, and current_route stays raw JSON.
  auto record = turn_host::parse_gateway_structured_error(
      R"({"error":{"code":"c","retryable":null,"current_route":{"r":1},"alternatives":[1],"request_phase":"p","handling":"h"}})");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->retryable, std::nullopt);
  EXPECT_EQ(record->current_route, nlohmann::json({{"r", 1}}));
  EXPECT_EQ(record->request_phase, "p");
  EXPECT_EQ(record->handling, "h");
  ASSERT_TRUE(record->alternatives);
  EXPECT_EQ(record->alternatives->size(), 1u);
}

TEST(GatewayStructuredError, DetailLines) {
  // Ten characters over the 120 that the detail keeps of a message, so the first row ends that
  // part with "...".
  const std::string message(130, 'm');
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> detail;
  };
  // The parts come in the order status, code, message, retryable. A status holding a colon, a
  // slash or non-ASCII characters, or one of 65 characters, is dropped while the other parts stay.
  // Blank strings count as missing. Without an envelope there is no detail, even if the status is
  // readable, as in "stream error (500): nope".
  const Case cases[] = {
      {"four lines",
       "Tarvo v2 stream error (429 Too Many Requests): {\"error\":{\"code\":\"rate_limited\",\"message\":\"" +
           message + "\",\"retryable\":true}}",
       "429 Too Many Requests \u00B7 code=rate_limited \u00B7 message=" + std::string(120, 'm') +
           "... \u00B7 retryable=true"},
      {"only retryable", "{\"error\":{\"retryable\":false}}", "retryable=false"},
      {"status token with colon dropped", "stream error (a:b): {\"error\":{\"code\":\"x\"}}", "code=x"},
      {"status token with slash dropped", "stream error (HTTP/1.1 500): {\"error\":{\"code\":\"x\"}}",
       "code=x"},
      {"non-ascii token dropped", "stream error (五百): {\"error\":{\"code\":\"x\"}}", "code=x"},
      {"long token dropped", "stream error (" + std::string(65, 'a') + "): {\"error\":{\"code\":\"x\"}}",
       "code=x"},
      {"blank code and message", "{\"error\":{\"code\":\"  \",\"message\":\"\"}}", std::nullopt},
      {"nothing usable", "{\"error\":{\"handling\":\"h\"}}", std::nullopt},
      {"no record", "stream error (500): nope", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(turn_host::structured_error_detail(c.text), c.detail);
  }
}

}  // namespace
}  // namespace tarvo::server
