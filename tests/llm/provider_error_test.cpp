/*
 * Pins how provider failures are interpreted: the status read from message text, the retry
 * decision, the wait before another try and the one-line form of an error with its causes. The
 * tests don't depend on each other, and the first two run tables of literal messages. The retry
 * table relies on the same "error (status)" wording, because a readable status settles the answer
 * before other words count.
 */
#include "llm/provider_error.h"

#include <gtest/gtest.h>

#include "llm/llm_test_support.h"

namespace tarvo::llm {
namespace {

using testing::GatewayV2;

TEST_F(GatewayV2, StatusFromErrorText) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> status;
  };
  // An overflowing "error (70000)" still lets a later "error(502)" count, while the non-numeric
  // "error (abc)" case finds nothing even with "error (503)" behind it.
  const Case cases[] = {
      {"Tarvo v2 stream error (503 Service Unavailable): {}", 503},
      {"x error(500 Internal Server Error)", 500},
      {"error (70000) then error(502)", 502},
      {"error (abc) later error (503)", std::nullopt},
      {"error (70000)", std::nullopt},
      {"no status here", std::nullopt},
      {"error ( 503)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::status_from_error_text(c.text), c.status) << c.text;
}

TEST_F(GatewayV2, RetryClassification) {
  struct Case {
    const char* message;
    bool retryable;
  };
  // The 404 case stays false although its text says timeout, because the status decides. 70000 is
  // not a usable status, so there the words "connection refused" decide; such phrases match in
  // either case.
  const Case cases[] = {
      {"Tarvo v2 stream error (503 Service Unavailable): busy", true},
      {"Tarvo v2 stream error (501 Not Implemented): no", false},
      {"Tarvo v2 stream error (400 Bad Request): no", false},
      {"Tarvo v2 stream error (401 Unauthorized): authentication_error", false},
      {"error (429 Too Many Requests)", true},
      {"Tarvo v2 non-stream error (404 Not Found): timeout", false},
      {"error (70000) connection refused", true},
      {"operation TIMED OUT", true},
      {"tcp: Connection Refused", true},
      {"error sending request", true},
      {"Broken pipe", true},
      {"connection reset by peer", true},
      {"Unknown LLM provider: x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_retryable_provider_error(Error(c.message)), c.retryable) << c.message;
  // Only the error's own message counts, not its causes.
  EXPECT_FALSE(is_retryable_provider_error(Error("outer", Error("connection refused"))));
}

TEST_F(GatewayV2, BackoffDelays) {
  using std::chrono::milliseconds;
  // The delay is 1000 ms doubled per attempt, plus the second argument modulo a quarter of that
  // base. Attempt 1 with 499 gives 2000 + 499 % 500 = 2499, and attempt 2 with 1000 gives 4000 +
  // 0.
  EXPECT_EQ(retry_backoff_delay(0, 0), milliseconds(1000));
  EXPECT_EQ(retry_backoff_delay(0, 137), milliseconds(1137));
  EXPECT_EQ(retry_backoff_delay(0, 999999999), milliseconds(1000 + 999999999 % 250));
  EXPECT_EQ(retry_backoff_delay(1, 499), milliseconds(2499));
  EXPECT_EQ(retry_backoff_delay(2, 1000), milliseconds(4000));
  // Without a second argument the jitter isn't known, so repeated draws are checked against the
  // half-open range only.
  for (int i = 0; i < 50; ++i) {
    auto d0 = retry_backoff_delay(0);
    EXPECT_GE(d0, milliseconds(1000));
    EXPECT_LT(d0, milliseconds(1250));
    auto d2 = retry_backoff_delay(2);
    EXPECT_GE(d2, milliseconds(4000));
    EXPECT_LT(d2, milliseconds(5000));
  }
  // Trailing zeros of the fraction are dropped, and the point goes too when nothing follows it.
  EXPECT_EQ(format_delay_seconds(milliseconds(1137)), "1.137s");
  EXPECT_EQ(format_delay_seconds(milliseconds(2000)), "2s");
  EXPECT_EQ(format_delay_seconds(milliseconds(4050)), "4.05s");
}

TEST_F(GatewayV2, ErrorChainOnOneLine) {
  Error e("outer", Error("middle", Error("root")));
  EXPECT_EQ(format_error_chain(e), "outer; caused_by[1]: middle; caused_by[2]: root");
  EXPECT_EQ(format_error_chain(Error("alone")), "alone");

  net::HttpError http(net::HttpErrorKind::connect, net::HttpStage::connect, "error sending request",
                      {"error trying to connect", "Connection refused"});
  // The URL must be set before http is wrapped, since the expected http_client summary ends with
  // it.
  http.with_url("http://127.0.0.1:9/tarvo/v2/ai/responses");
  EXPECT_EQ(format_error_chain(ProviderError(http)),
            "error sending request; caused_by[1]: error trying to connect; caused_by[2]: Connection refused; "
            "http_client: timeout=false connect=true request=true body=false decode=false status=- "
            "url=http://127.0.0.1:9/tarvo/v2/ai/responses");
}

}  // namespace
}  // namespace tarvo::llm
