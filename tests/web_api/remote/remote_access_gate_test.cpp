#include "web_api/remote_access/remote_access_gate.h"

#include <gtest/gtest.h>

#include "remote_fixture.h"
#include "web_api/http/host_event_broadcast.h"

namespace tarvo::web_api {
namespace {

using namespace std::chrono_literals;
using test::HeaderList;

const RemoteAccessState kLive{"https://quiet-river.trycloudflare.com", "quiet-river.trycloudflare.com",
                              "pairing-token-0123456789", false};

net::HttpHeaders headers_of(const HeaderList& list) {
  net::HttpHeaders h;
  for (const auto& [k, v] : list) h.add(k, v);
  return h;
}

// The server on loopback with the fixed public origin live, started by the tests that need it.
class RemoteGate : public ::testing::Test {
 protected:
  test::TestWebServer& server() {
    if (!server_) {
      test::RemoteServerOptions o;
      o.web_root = test::make_web_root(test::fresh_dir("web"));
      o.fixed = kLive;
      server_ = test::start_remote_server(std::move(o));
    }
    return *server_;
  }
  std::unique_ptr<test::TestWebServer> server_;
};

TEST_F(RemoteGate, RecognisesTunnelledRequestsByTheirHeaders) {
  struct Case {
    const char* name;
    HeaderList headers;
    bool tunnelled;
  };
  const Case cases[] = {
      {"public host in upper case", {{"host", "QUIET-RIVER.TRYCLOUDFLARE.COM"}}, true},
      {"public host with a port", {{"host", "quiet-river.trycloudflare.com:443"}}, false},
      {"public origin", {{"origin", "https://quiet-river.trycloudflare.com"}}, true},
      {"forwarded host",
       {{"host", "127.0.0.1:4000"}, {"x-forwarded-host", "quiet-river.trycloudflare.com"}},
       true},
      {"local request with cf-ray", {{"host", "127.0.0.1:4000"}, {"cf-ray", "x"}}, true},
      {"cf-connecting-ip whatever else", {{"host", "127.0.0.1:4000"}, {"cf-connecting-ip", ""}}, true},
      {"cf-visitor alone is no tunnel", {{"host", "127.0.0.1:4000"}, {"cf-visitor", "{}"}}, false},
      {"local front end", {{"host", "127.0.0.1:4000"}, {"origin", "http://127.0.0.1:5173"}}, false},
      {"host with a control byte", {{"host", "quiet-river.trycloudflare.com\x01"}}, false},
      {"only the first host counts",
       {{"host", "127.0.0.1:4000"}, {"host", "quiet-river.trycloudflare.com"}},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_remote_access(headers_of(c.headers), kLive), c.tunnelled) << c.name;
    EXPECT_FALSE(matches_remote_access(headers_of(c.headers), std::nullopt))
        << c.name << " without a live state";
  }
  EXPECT_TRUE(has_cloudflare_headers(headers_of({{"cf-visitor", ""}})));
  EXPECT_FALSE(has_cloudflare_headers(headers_of({{"x-forwarded-for", "1.2.3.4"}})));
}

TEST_F(RemoteGate, ReadsOnlyTheFirstSessionCookiePiece) {
  const std::string id(64, 'a');
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::optional<std::string> cookie;
  };
  const Case cases[] = {
      {"no header", std::nullopt, std::nullopt},
      {"alone", "__Host-tarvo-remote=" + id, id},
      {"among others, padded", "theme=dark;   __Host-tarvo-remote=" + id + "  ; lang=en", id},
      {"empty first piece wins", "a=b; __Host-tarvo-remote=; __Host-tarvo-remote=" + id, std::nullopt},
      {"control byte", "__Host-tarvo-remote=" + id + "\x7f", std::nullopt},
      {"similar name", "x__Host-tarvo-remote=" + id, std::nullopt},
  };
  for (const auto& c : cases) {
    net::HttpHeaders h;
    if (c.header) h.add("cookie", *c.header);
    EXPECT_EQ(remote_session_cookie(h), c.cookie) << c.name;
  }
}

TEST_F(RemoteGate, SessionsExpireAtTwelveWholeHours) {
  WebServerState state(WebServerConfig{}, std::nullopt, nullptr, make_host_event_broadcast().first);
  const auto created = std::chrono::steady_clock::now();
  state.remote_sessions["young"] = created;
  state.remote_sessions["old"] = created;
  state.remote_sessions["future"] = created + 10s;
  EXPECT_TRUE(remote_session_is_valid(state, "young", created + 43199900ms));
  EXPECT_TRUE(remote_session_is_valid(state, "young", created + 43199900ms)) << "a lookup does not remove it";
  EXPECT_FALSE(remote_session_is_valid(state, "old", created + 43200s));
  EXPECT_EQ(state.remote_sessions.count("old"), 0u) << "an expired entry is removed when looked up";
  EXPECT_TRUE(remote_session_is_valid(state, "future", created));
  EXPECT_FALSE(remote_session_is_valid(state, "unknown", created));
}

TEST_F(RemoteGate, HoldsTunnelledRequestsToThePathRules) {
  const std::string denied = R"({"code":"REMOTE_ACCESS_DENIED","error":"remote pairing required"})";
  struct Case {
    const char* path;
    bool refused;
  };
  const Case cases[] = {
      {"/api/v1/bootstrap", true},    {"/api/events", true}, {"/api/health/", true},
      {"/api/health", false},         {"/api", false},       {"/index.html", false},
      {"/assets/app.js", false},      {"/", false},          {"/api/v1/remote/session", false},
      {"/api/health?probe=1", false},
  };
  for (const auto& c : cases) {
    auto answer = server().get(c.path, test::tunnelled(kLive.public_host));
    if (c.refused) {
      EXPECT_EQ(answer.status(), 401) << c.path;
      EXPECT_EQ(answer.body, denied) << c.path;
      EXPECT_EQ(answer.headers().get("content-type"), "application/json") << c.path;
      EXPECT_FALSE(answer.headers().contains("vary")) << c.path << ": refusals carry no CORS headers";
      EXPECT_FALSE(answer.headers().contains("x-tarvo-api-request-id")) << c.path;
    } else {
      EXPECT_NE(answer.status(), 401) << c.path << ": " << answer.body;
    }
  }
  EXPECT_EQ(server().get("/index.html", test::tunnelled(kLive.public_host)).status(), 200);
}

TEST_F(RemoteGate, LetsLocalRequestsThroughButNotLocalOnesWithCloudflareHeaders) {
  auto local = server().get("/api/v1/bootstrap", {{"Origin", "http://127.0.0.1:5173"}});
  EXPECT_EQ(local.body.find("REMOTE_ACCESS_DENIED"), std::string::npos) << local.body;
  auto flagged = server().get("/api/v1/bootstrap", {{"cf-ray", "8a1b2c3d4e5f-AMS"}});
  EXPECT_EQ(flagged.status(), 401);
  auto upper = server().get("/api/v1/bootstrap", {{"Host", "QUIET-RIVER.TRYCLOUDFLARE.COM"}});
  EXPECT_EQ(upper.status(), 401) << "an upper-case public host is the tunnel too";
}

TEST_F(RemoteGate, PreflightAnswersAllowedOriginsOnly) {
  auto request = net::HttpRequest::options(server().url("/api/health"));
  request.header("Origin", "http://127.0.0.1:5173");
  request.header("Access-Control-Request-Method", "GET");
  auto allowed = server().send(std::move(request));
  EXPECT_EQ(allowed.status(), 204);
  EXPECT_EQ(allowed.headers().get("access-control-allow-origin"), "http://127.0.0.1:5173");
  auto other = net::HttpRequest::options(server().url("/api/health"));
  other.header("Origin", "https://evil.example");
  auto refused = server().send(std::move(other));
  EXPECT_EQ(refused.status(), 403);
  EXPECT_NE(refused.body.find("origin forbidden"), std::string::npos);
}

TEST_F(RemoteGate, WithoutLiveStateCloudflareRequestsPass) {
  test::RemoteServerOptions o;
  o.web_root = test::make_web_root(test::fresh_dir("web"));
  auto unconfigured = test::start_remote_server(std::move(o));
  auto answer = unconfigured->get("/api/v1/bootstrap", {{"cf-connecting-ip", "203.0.113.7"}});
  EXPECT_EQ(answer.body.find("REMOTE_ACCESS_DENIED"), std::string::npos) << answer.body;
}

}  // namespace
}  // namespace tarvo::web_api
