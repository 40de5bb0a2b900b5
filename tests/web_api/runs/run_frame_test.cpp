// The frame the run routes share, seen from a client: extraction rejections before the origin check, the
// error bodies, the echoed request id, and what a fresh server answers.
#include <gtest/gtest.h>

#include "runs_fixture.h"
#include "web_api/runs/run_slots.h"

namespace tarvo::web_api::runs_test {
namespace {

// Rows of requests and expected answers drive the tests here: send turns a Case into one HTTP
// request to the harness's server, and expect_body compares the answer with the row's body. The
// first test walks a table of rows on one shared server, so a row that left state behind could
// change the answers of later rows. The second test sends its rows with extra headers to show
// which check answers first and when the request id comes back. It reads status and headers
// itself, so the empty bodies in its rows are not compared.
struct Case {
  const char* name;
  const char* method;
  std::string path;
  std::optional<std::string> json;  // sent as application/json; none: no body and no content type
  int status;
  std::string body;                 // exact body, or a prefix when it ends in "*"
};

// Any method name other than GET or DELETE goes out as POST, so a row with another method needs a
// new branch here.
net::HttpResponse send(RunsHarness& h, const Case& c, std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::HttpRequest r = net::HttpRequest::make(std::string(c.method) == "GET"      ? net::HttpMethod::get
                                              : std::string(c.method) == "DELETE" ? net::HttpMethod::del
                                                                                  : net::HttpMethod::post,
                                              h.server().url(c.path));
  // The content type travels with the body, so a row with nullopt sends neither; that is how the
  // 415 rows are made.
  if (c.json) r.json(*c.json);
  for (auto& [k, v] : headers) r.header(k, v);
  return h.server().send(std::move(r));
}

void expect_body(const Case& c, const std::string& body) {
  // A star at the end turns the rest into a prefix: rfind starting at 0 can match only at position
  // 0 and otherwise gives npos. The "*" of the bad mode row leaves an empty prefix, which matches
  // whatever came back. The empty check must stay first, because back() on an empty string is
  // undefined.
  if (!c.body.empty() && c.body.back() == '*')
    EXPECT_EQ(body.rfind(c.body.substr(0, c.body.size() - 1), 0), 0u) << c.name << ": " << body;
  else
    EXPECT_EQ(body, c.body) << c.name;
}

// A fresh server on a fresh data home with nobody signed in and no managed runtime.
TEST(RunFrame, FreshServerAnswersTheRunRoutesAsItsTableSays) {
  // With the runtime not ready, a well-formed message ends in 503 instead of starting a run, so
  // the table needs no conversation on disk.
  RunsHarness h({.runtime_ready = false, .signed_in = false});
  // Several rows pin the order of checks. Blank content and a bad conversation id give 422
  // although the runtime is not ready, so they are checked before readiness; the bad mode row
  // gives 503, so readiness comes before the mode. In the paths, a%3Ab decodes to a:b, %2E%2E to
  // two dots and %20 to a space. A null value counts as present: that submit passes extraction and
  // fails only at the lookup.
  const Case cases[] = {
      {"no busy conversation", "GET", "/api/v1/runs/active", std::nullopt, 200, "[]"},
      {"unknown run", "GET", "/api/v1/runs/x", std::nullopt, 422, R"({"error":"Run 不存在或已过期"})"},
      {"cancel unknown run", "POST", "/api/v1/runs/x/cancel", std::nullopt, 422, R"({"error":"Run 不存在或已过期"})"},
      {"no current run", "POST", "/api/v1/conversations/c1/runs/cancel-current", std::nullopt, 422,
       R"({"error":"该会话没有进行中的 Run"})"},
      {"blank content", "POST", "/api/v1/conversations/c1/runs", R"({"content":"   "})", 422,
       R"({"error":"消息内容不能为空"})"},
      {"runtime not ready", "POST", "/api/v1/conversations/c1/runs", R"({"content":"hi"})", 503,
       R"({"error":"Node、Python 或 uv 尚未准备完成","code":"managed_runtime_not_ready"})"},
      {"not ready wins over a bad mode", "POST", "/api/v1/conversations/c1/runs",
       R"({"content":"hi","permissionMode":"FullAccess","attachments":[1]})", 503, "*"},
      {"no content type", "POST", "/api/v1/conversations/c1/runs", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"unsafe conversation id", "POST", "/api/v1/conversations/a%3Ab/runs", R"({"content":"hi"})", 422,
       R"({"error":"缺少或无效的 conversationId 参数"})"},
      {"dot-dot conversation id", "POST", "/api/v1/conversations/%2E%2E/runs", R"({"content":"hi"})", 422,
       R"({"error":"缺少或无效的 conversationId 参数"})"},
      {"content missing", "POST", "/api/v1/conversations/c1/runs", R"({})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `content`*"},
      {"member given twice", "POST", "/api/v1/conversations/c1/runs", R"({"content":"a","content":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: *"},
      {"trailing characters", "POST", "/api/v1/conversations/c1/runs", R"({"content":"a"} x)", 400,
       "Failed to parse the request body as JSON: *"},
      {"approve unknown request", "POST", "/api/v1/conversations/c1/permission-requests/t1/approve", "{}", 422,
       R"({"error":"待处理的权限请求不存在或不属于该对话"})"},
      {"approve with blank conversation", "POST", "/api/v1/conversations/%20/permission-requests/t1/approve", "{}",
       422, R"({"error":"待处理的权限请求不存在或已过期"})"},
      {"wrong-case destination", "POST", "/api/v1/conversations/c1/permission-requests/t1/approve",
       R"({"destination":"User"})", 422, R"({"error":"无效的 destination 参数"})"},
      {"empty destination", "POST", "/api/v1/conversations/c1/permission-requests/t1/deny", R"({"destination":""})",
       422, R"({"error":"无效的 destination 参数"})"},
      {"remember as text", "POST", "/api/v1/conversations/c1/permission-requests/t1/approve",
       R"({"remember":"yes"})", 422, "Failed to deserialize the JSON body into the target type: *"},
      {"interaction cancel without body", "POST", "/api/v1/conversations/c1/interactions/i1/cancel", std::nullopt,
       415, "Expected request with `Content-Type: application/json`"},
      {"interaction submit without value", "POST", "/api/v1/conversations/c1/interactions/i1/submit", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `value`*"},
      {"interaction unknown", "POST", "/api/v1/conversations/c1/interactions/i1/submit", R"({"value":null})", 422,
       R"({"error":"待处理的用户交互不存在或不属于该对话"})"},
      {"permission listing without session", "GET", "/api/v1/conversations/c1/permission-requests", std::nullopt,
       200, "[]"},
      {"interaction listing without session", "GET", "/api/v1/conversations/c1/interactions", std::nullopt, 200,
       "[]"},
      {"turn stage signed out", "GET", "/api/v1/conversations/c1/turn-stage", std::nullopt, 200, "null"},
      {"turn stage delete signed out", "DELETE", "/api/v1/conversations/c1/turn-stage", std::nullopt, 200, "null"},
      {"pending item not queued", "DELETE", "/api/v1/conversations/c1/pending-items/x", std::nullopt, 200, "false"},
  };
  // EXPECT does not stop the loop, so one pass reports each failing row, and the name tells which
  // it was.
  for (const auto& c : cases) {
    auto r = send(h, c);
    EXPECT_EQ(r.head.status, c.status) << c.name << ": " << r.body;
    expect_body(c, r.body);
  }
  // Checked after the whole table: no refused message to c1 may stay in its queue.
  EXPECT_EQ(run_slots(*h.api()).pending_queue->pending_items_snapshot("c1").size(), 0u);
}

TEST(RunFrame, ExtractionComesBeforeTheOriginCheckAndTheRequestIdIsEchoedOnJsonAnswers) {
  RunsHarness h({.runtime_ready = false, .signed_in = false});
  const Case no_type{"no type", "POST", "/api/v1/conversations/c1/runs", std::nullopt, 415, ""};
  // This request fails on two counts, a missing content type and a foreign origin; getting 415
  // rather than 403 shows which is checked first.
  auto refused_first = send(h, no_type, {{"Origin", "https://evil.example"}});
  EXPECT_EQ(refused_first.head.status, 415);

  const Case valid{"valid", "POST", "/api/v1/conversations/c1/runs", R"({"content":"hi"})", 503, ""};
  // The same body without the foreign origin ends in 503, so 403 here places the origin check
  // before the readiness check.
  auto forbidden = send(h, valid, {{"Origin", "https://evil.example"}, {"x-tarvo-api-request-id", "abc-123_X"}});
  EXPECT_EQ(forbidden.head.status, 403);
  EXPECT_EQ(forbidden.body, R"({"error":"origin forbidden"})");
  EXPECT_EQ(forbidden.head.headers.get("x-tarvo-api-request-id"), "abc-123_X");

  const Case active{"active", "GET", "/api/v1/runs/active", std::nullopt, 200, ""};
  struct IdRow {
    std::string id;
    bool echoed;
  };
  // The echoed id mixes letters, digits, a hyphen and an underscore. The other two fail for
  // different reasons, 97 characters of a permitted letter and a dot in a short id; neither fails
  // the request, only the echo.
  for (const IdRow& row : {IdRow{"abc-123_X", true}, IdRow{std::string(97, 'a'), false}, IdRow{"a.b", false}}) {
    auto ok = send(h, active, {{"x-tarvo-api-request-id", row.id}});
    // Each id is tried on a 200 and on a 503 answer, so success and error responses must follow
    // the same echo rule.
    auto err = send(h, valid, {{"x-tarvo-api-request-id", row.id}});
    EXPECT_EQ(ok.head.headers.get("x-tarvo-api-request-id").has_value(), row.echoed) << row.id;
    EXPECT_EQ(err.head.headers.get("x-tarvo-api-request-id").has_value(), row.echoed) << row.id;
  }
  // A rejection of the extraction is plain text and echoes nothing.
  auto rejected = send(h, no_type, {{"x-tarvo-api-request-id", "abc"}});
  // The id "abc" has only letters and is short, so its absence comes from the rejection and not
  // from the id's form.
  EXPECT_FALSE(rejected.head.headers.get("x-tarvo-api-request-id").has_value());
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
