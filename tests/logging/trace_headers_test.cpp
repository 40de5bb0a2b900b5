/*
 * Sends real HTTP requests through the traced client to a local server and checks both directions
 * of tracing: the span headers that go out, and the numeric answer headers that push the local
 * sequence forward. The server's answer headers are shared between the test and the request
 * handler under a mutex, so they are set before a request is sent. The trace clock belongs to the
 * process, so a test first winds it to a known number, then sends, then advances it once to see
 * the effect.
 */
#include "logging/logging_http_trace.h"

#include <gtest/gtest.h>

#include <mutex>

#include "logging/log_context.h"
#include "logging/logging.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "logging/trace_context.h"

namespace tarvo::logging {
namespace {

class Trace : public testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    // The process logger, installed once for the program in a folder of its own.
    (void)testing::process_log_folder();
    // The handler copies the headers and releases the lock before it responds, so the lock is not
    // held during network work.
    server_.route("*", "/*", [this](const test::TestRequest&, test::TestExchange& ex) {
      net::HttpHeaders headers;
      {
        std::lock_guard lock(mutex_);
        headers = answer_headers_;
      }
      ex.respond(200, "ok", headers);
    });
    net::HttpClientOptions options;
    // Without a proxy the requests go straight to the local server, whatever the environment
    // configures.
    options.proxy = net::ProxyConfig::none();
    client_.emplace(build_traced_http_client(net::HttpClient(options)));
  }

  // Returns the request as the server received it, that is, with the headers the client added. If
  // nothing arrived the result is an empty request, so the caller's checks fail without reading
  // from an empty list.
  test::TestRequest send(net::HttpHeaders request_headers = {}) {
    net::HttpRequest request;
    request.url = server_.url("/v1/thing");
    request.headers = std::move(request_headers);
    auto response = client_->send(std::move(request));
    EXPECT_TRUE(response) << (response ? "" : response.error().message());
    if (response) {
      EXPECT_EQ(response->body, "ok") << "the answer is handed on unchanged";
    }
    const auto received = server_.requests();
    return received.empty() ? test::TestRequest{} : received.back();
  }

  void answer_with(net::HttpHeaders headers) {
    std::lock_guard lock(mutex_);
    answer_headers_ = std::move(headers);
  }

  // Advances the process trace clock until the number it last handed out is `n`.
  static void set_local_sequence(std::uint32_t n) {
    // The clock is only advanced, never set back, so reaching a smaller number means going round.
    // Numbers wrap at 100000, and 100001 steps cover a full round. FAIL ends this helper only; the
    // calling test goes on, marked as failed.
    for (int i = 0; i <= 100000; ++i) {
      if (advance_trace_clock().second == n) return;
    }
    FAIL() << "sequence never reached " << n;
  }

  test::HttpTestServer server_;
  std::optional<net::HttpClient> client_;
  std::mutex mutex_;
  net::HttpHeaders answer_headers_;
};

TEST_F(Trace, RequestsCarryTheCurrentSpanOnly) {
  const auto outside = send();
  EXPECT_FALSE(outside.headers.contains("x-trace-id"));
  EXPECT_FALSE(outside.headers.contains("x-span-id"));

  // Creating a span does not make it current. Only enter() does, and only while the guard it
  // returns is alive, which is why the guards below are named and scoped.
  const Span turn = logging::log_context::turn_span();
  const Span agent = logging::log_context::agent_span(turn);
  const auto turn_ctx = *turn.trace_context();
  const auto agent_ctx = *agent.trace_context();
  {
    auto entered = turn.enter();
    // A header of the same name already on the request is replaced, not doubled.
    const auto in_turn = send({{"X-Trace-Id", "stale"}, {"x-span-id", "1"}});
    EXPECT_EQ(in_turn.headers.get_all("x-trace-id"), std::vector<std::string>{turn_ctx.trace_id});
    EXPECT_EQ(in_turn.headers.get_all("x-span-id"), std::vector<std::string>{turn_ctx.span_id});
  }
  {
    // The turn is no longer entered here, yet its trace id is sent: the agent span took it from
    // the parent passed at creation and adds only its own span id.
    auto entered = agent.enter();
    const auto in_agent = send();
    EXPECT_EQ(in_agent.header("x-trace-id"), turn_ctx.trace_id);
    EXPECT_EQ(in_agent.header("x-span-id"), agent_ctx.span_id);
  }
}

TEST_F(Trace, NumericAnswerHeadersRaiseTheLocalSequence) {
  struct Case {
    const char* label;
    net::HttpHeaders answer;
    std::uint32_t next;  // the sequence number handed out next, local sequence being 42
  };
  // The sequence becomes the larger of 42 and the answer's number, and the next one handed out is
  // one more: 12345 gives 12346, 7 gives 43. Only the first header present counts, in the order
  // span id, request id, then the third name, even if its value is unusable. The largest value
  // wraps: 4294967295 + 1 = 4294967296, whose last five digits are 67296.
  const Case cases[] = {
      {"higher span id", {{"x-span-id", "12345"}}, 12346},
      {"lower span id", {{"x-span-id", "7"}}, 43},
      {"equal span id", {{"x-span-id", "42"}}, 43},
      {"plus sign", {{"x-span-id", "+500"}}, 501},
      {"request id when no span id", {{"x-request-id", "700"}}, 701},
      {"zuvon id last", {{"x-zuvon-request-id", "800"}}, 801},
      {"span id wins over request id", {{"x-request-id", "900"}, {"x-span-id", "600"}}, 601},
      {"non-numeric span id hides request id", {{"x-span-id", "abc"}, {"x-request-id", "5000"}}, 43},
      {"uuid request id", {{"x-request-id", "3f2a9c1d-5b6e-4c3a-9d2e-0123456789ab"}}, 43},
      {"beyond 32 bits", {{"x-span-id", "4294967296"}}, 43},
      {"largest 32-bit", {{"x-span-id", "4294967295"}}, 67296},
      {"minus sign", {{"x-span-id", "-5000"}}, 43},
      {"blank inside", {{"x-span-id", "50 00"}}, 43},
      {"empty", {{"x-span-id", ""}}, 43},
      {"lone plus", {{"x-span-id", "+"}}, 43},
      {"non-ASCII digits", {{"x-span-id", "\xef\xbc\x95\xef\xbc\x90\xef\xbc\x90\xef\xbc\x90"}}, 43},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    answer_with(c.answer);
    // Each case leaves the clock somewhere else, so it is wound to 42 again. Sending outside a
    // span takes no number itself, or the unchanged cases would not expect 43.
    set_local_sequence(42);
    send();
    EXPECT_EQ(advance_trace_clock().second, c.next);
  }
}

TEST_F(Trace, ErrorStatusesAreInspectedToo) {
  server_.route("GET", "/fail", [](const test::TestRequest&, test::TestExchange& ex) {
    ex.respond(503, "busy", {{"x-span-id", "31000"}});
  });
  set_local_sequence(42);
  net::HttpRequest request;
  request.url = server_.url("/fail");
  // Sent through the client directly, because the fixture's send() expects the body "ok".
  auto response = client_->send(std::move(request));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), 503);
  EXPECT_EQ(response->headers().get("x-span-id"), "31000");
  EXPECT_EQ(advance_trace_clock().second, 31001u);
}

TEST_F(Trace, SpanCounterParsing) {
  // The whole text must be digits after at most one plus sign, and surrounding white space is not
  // trimmed. "0" is a valid zero and differs from no value.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"0", 0u},
      {"+0", 0u},
      {"00012", 12u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"12\t", std::nullopt},
      {" 12", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_span_counter(text), expected) << text;
}

}  // namespace
}  // namespace tarvo::logging
