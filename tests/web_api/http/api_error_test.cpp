/*
 * Checks how API results become HTTP answers: status, body text, request id echo and CORS headers.
 * Most tests build a WebServerState without starting a server, pass it with request headers to the
 * response builders and compare the returned response. Origins come from two places, the config
 * given at construction and the live remote_access member, and the CORS test depends on the
 * difference. The last test covers the helpers that read and validate request fields.
 */
#include "web_api/http/api_error.h"

#include <gtest/gtest.h>

#include "net/http_server.h"
#include "support/child_process.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {
namespace {

// The configured remote access goes into the config only; a test that wants a live one sets
// state->remote_access itself under the mutex. The allowed local origins follow from web_origin
// and bound_addr.
std::unique_ptr<WebServerState> make_state(std::optional<RemoteAccessState> configured = std::nullopt) {
  WebServerConfig config;
  config.web_origin = "http://127.0.0.1:5173";
  config.remote_access = std::move(configured);
  config.bound_addr = "127.0.0.1:41000";
  auto [tx, rx] = make_host_event_broadcast();
  return std::make_unique<WebServerState>(config, std::nullopt, nullptr, tx);
}

net::HttpHeaders with_origin(std::string origin) {
  net::HttpHeaders h;
  h.add("Origin", std::move(origin));
  return h;
}

RemoteAccessState remote(std::string host) {
  return RemoteAccessState{"https://" + host, host, "token", false};
}

TEST(ApiAnswers, ErrorBodiesKeepTheirMemberOrderAndStatus) {
  auto state = make_state();
  struct Case {
    ApiError error;
    std::uint16_t status;
    const char* body;
  };
  const Case cases[] = {
      {ApiError::unprocessable("未登录"), 422, R"({"error":"未登录"})"},
      {ApiError::with_status("busy", std::nullopt, 409), 409, R"({"error":"busy"})"},
      {ApiError::with_status("busy", "cloud_sync_busy", 409), 409, R"({"error":"busy","code":"cloud_sync_busy"})"},
      {ApiError::retryable("later", "rate_limited", 30, 429), 429,
       R"({"error":"later","code":"rate_limited","retryAfterSeconds":30})"},
      {ApiError::retryable("later", std::nullopt, 5, 503), 503, R"({"error":"later","retryAfterSeconds":5})"},
      {ApiError::unprocessable("tab\t \"q\" \\ \x01 ü/"), 422, R"({"error":"tab\t \"q\" \\ \u0001 ü/"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The request headers are empty, yet Vary: Origin is still expected, since the answer depends
    // on Origin even when none was sent.
    auto r = api_json_response(*state, {}, tl::unexpected(c.error));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_EQ(r.headers.get("vary"), "Origin");
  }
  EXPECT_EQ(api_error_code(ApiError::unprocessable("x")), std::nullopt);
  EXPECT_EQ(api_error_code(ApiError::with_status("x", "auth_error", 401)), "auth_error");
}

TEST(ApiAnswers, RequestIdIsEchoedOnlyWhenValid) {
  auto state = make_state();
  struct Case {
    std::string id;
    bool echoed;
  };
  // An id passes with 1 to 96 characters; letters, digits, dash and underscore are accepted. 96
  // and 97 pin the upper limit, and the dot, space, ü and empty cases are dropped without failing
  // the request.
  const Case cases[] = {
      {"abc-123_X", true}, {std::string(96, 'a'), true}, {std::string(97, 'a'), false},
      {"a b", false},      {"a.b", false},               {"", false},
      {"ü", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    net::HttpHeaders h;
    h.add("X-Tarvo-Api-Request-Id", c.id);
    // Success and error answers must treat the id alike, so each id goes through both.
    for (const auto& result : {ApiResult<nlohmann::json>(nlohmann::json{{"b", 1}, {"a", 2}}),
                               ApiResult<nlohmann::json>(tl::unexpected(ApiError::unprocessable("no")))}) {
      auto r = api_json_response(*state, h, result);
      EXPECT_EQ(r.headers.get("x-tarvo-api-request-id"), c.echoed ? std::optional<std::string>(c.id) : std::nullopt);
    }
    // The bare error builders never echo it.
    EXPECT_FALSE(error_message_response(400, *state, h, "x").headers.contains("x-tarvo-api-request-id"));
  }
  // Success bodies of free JSON values come out with their keys sorted.
  EXPECT_EQ(api_json_response(*state, {}, nlohmann::json{{"b", 1}, {"a", 2}}).body, R"({"a":2,"b":1})");
}

TEST(ApiAnswers, TextAnswersKeepTheirBytesAndAValuesHeaders) {
  auto state = make_state();
  net::HttpHeaders h = with_origin("http://127.0.0.1:5173");
  h.add("X-Tarvo-Api-Request-Id", "req-1");
  struct Case {
    ApiResult<std::string> text;
    ApiResult<nlohmann::json> same_as;  // the value answer whose status and headers it has
    std::string body;
  };
  // The text cases are paired with a null value because only the status and headers of that answer
  // are compared; the body is checked separately.
  const Case cases[] = {
      // Written text is not re-sorted or re-spaced.
      {std::string(R"({"b":1, "a":2})"), nlohmann::json(nullptr), R"({"b":1, "a":2})"},
      {std::string(), nlohmann::json(nullptr), ""},
      {tl::unexpected(ApiError::with_status("busy", "cloud_sync_busy", 409)),
       tl::unexpected(ApiError::with_status("busy", "cloud_sync_busy", 409)),
       R"({"error":"busy","code":"cloud_sync_busy"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = api_json_text_response(*state, h, c.text);
    auto expected = api_json_response(*state, h, c.same_as);
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(r.headers.fields(), expected.headers.fields());
    EXPECT_EQ(r.body, c.body);
  }
  // A value with a declared member order is written in that order, through the same answer.
  const ApiResult<nlohmann::ordered_json> ordered = nlohmann::ordered_json{{"b", 1}, {"a", 2}};
  // A plain nlohmann::json would sort these keys to a, b; ordered_json keeps b first.
  auto r = api_ordered_json_response(*state, h, ordered);
  EXPECT_EQ(r.headers.fields(), api_json_response(*state, h, nlohmann::json(nullptr)).headers.fields());
  EXPECT_EQ(r.body, R"({"b":1,"a":2})");
  const ApiResult<nlohmann::ordered_json> refused = tl::unexpected(ApiError::unprocessable("no"));
  EXPECT_EQ(api_ordered_json_response(*state, h, refused).body, R"({"error":"no"})");
}

TEST(ApiAnswers, CorsHeadersOnlyForAnAllowedOriginByteForByte) {
  auto state = make_state(remote("fixed.example"));
  {
    // Replaces the live host only. The configured fixed.example must stay allowed although
    // remote_access now names another host.
    std::unique_lock lock(state->remote_access_mutex);
    state->remote_access = remote("live.example");
  }
  // An allowed origin gets CORS headers; a trusted one is merely not refused. Each allowed origin
  // here is also trusted, but not the other way round.
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
    bool trusted;
  };
  const Case cases[] = {
      {std::nullopt, true, true},
      {"http://127.0.0.1:5173", true, true},
      {"http://127.0.0.1:41000", true, true},
      {"https://fixed.example", true, true},
      {"https://live.example", false, true},
      {"http://localhost:41000", false, false},
      {"http://127.0.0.1:5173/", false, false},
      {"HTTP://127.0.0.1:5173", false, false},
      {"http://evil.example", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("<none>"));
    net::HttpHeaders h;
    if (c.origin) h.add("Origin", *c.origin);
    EXPECT_EQ(is_allowed_origin(h, *state), c.allowed);
    EXPECT_EQ(is_trusted_origin(h, *state), c.trusted);
    auto r = cors_status_response(204, *state, h, {});
    EXPECT_EQ(r.headers.get("vary"), "Origin");
    // A request without an Origin is allowed but has no value to echo, so it gets no CORS headers
    // either.
    const bool with_cors = c.origin && c.allowed;
    EXPECT_EQ(r.headers.get("access-control-allow-origin"),
              with_cors ? c.origin : std::optional<std::string>());
    if (with_cors) {
      EXPECT_EQ(r.headers.get("access-control-allow-headers"), "content-type, x-tarvo-api-request-id, x-tarvo-account");
      EXPECT_EQ(r.headers.get("access-control-expose-headers"), "x-tarvo-api-request-id");
      EXPECT_EQ(r.headers.get("access-control-allow-methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    }
    EXPECT_FALSE(r.headers.contains("access-control-allow-credentials"));
    EXPECT_FALSE(r.headers.contains("access-control-max-age"));
    EXPECT_EQ(refuse_disallowed_origin(*state, h).has_value(), !c.trusted);
  }
}

TEST(ApiAnswers, RefusedOriginIs403WithTheRequestId) {
  auto state = make_state();
  auto h = with_origin("http://evil.example");
  h.add("x-tarvo-api-request-id", "req-7");
  auto refused = refuse_disallowed_origin(*state, h);
  // The optional must hold a response before the lines below dereference it.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, R"({"error":"origin forbidden"})");
  EXPECT_EQ(refused->headers.get("x-tarvo-api-request-id"), "req-7");
  EXPECT_FALSE(refused->headers.contains("access-control-allow-origin"));
}

TEST(ApiAnswers, ByteAnswersCarryTheirContentTypeOrNone) {
  auto state = make_state();
  auto h = with_origin("http://127.0.0.1:5173");
  // With no content type given, bytes default to application/octet-stream and status 200.
  auto bytes = cors_response(*state, h, "raw");
  EXPECT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.headers.get("content-type"), "application/octet-stream");
  EXPECT_EQ(bytes.headers.get("access-control-allow-origin"), "http://127.0.0.1:5173");
  auto empty = cors_status_response(204, *state, h, {});
  EXPECT_FALSE(empty.headers.contains("content-type"));
  EXPECT_TRUE(empty.body.empty());
}

TEST(ApiAnswers, BodyHelpers) {
  const auto body = nlohmann::json::parse(R"({"empty":"","n":5,"pad":"  两 字 \u3000","blank":"   "})");
  // A required string may be empty; only a missing key or a value of another type is an error.
  EXPECT_EQ(require_string_param(body, "empty"), std::string());
  for (const char* key : {"n", "missing"}) {
    auto r = require_string_param(body, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "缺少或无效的 " + std::string(key) + " 参数");
    EXPECT_EQ(r.error().http_status(), 422);
  }
  // An array body is refused even for the key "0", which is not taken as an index.
  EXPECT_FALSE(require_string_param(nlohmann::json::array({"x"}), "0"));
  // Optional strings are trimmed at both ends, and a blank or non-string value counts as absent.
  EXPECT_EQ(optional_string_param(body, "pad"), "两 字");
  EXPECT_EQ(optional_string_param(body, "blank"), std::nullopt);
  EXPECT_EQ(optional_string_param(body, "n"), std::nullopt);
  // Unlike require_string_param, this trims first and refuses what is then empty, naming the field
  // in the message.
  EXPECT_EQ(require_non_empty_field("  bot-1 ", "bot_id"), "bot-1");
  auto blank = require_non_empty_field("   ", "app_secret");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "app_secret is required");
  // Only the outermost context becomes the message; "inner" does not appear in it.
  EXPECT_EQ(api_error_from_general_error(Error("inner").context("outer")).message, "outer");
}

}  // namespace
}  // namespace tarvo::web_api
