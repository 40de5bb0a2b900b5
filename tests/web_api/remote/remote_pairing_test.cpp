#include "web_api/remote_access/remote_pairing.h"

#include <gtest/gtest.h>

#include <regex>

#include "remote_fixture.h"
#include "web_api/http/host_event_broadcast.h"

namespace tarvo::web_api {
namespace {

using namespace std::chrono_literals;
using test::HeaderList;

const RemoteAccessState kLive{"https://quiet-river.trycloudflare.com", "quiet-river.trycloudflare.com",
                              "  pairing-token-0123456789  ", false};

net::HttpHeaders headers_of(const HeaderList& list) {
  net::HttpHeaders h;
  for (const auto& [k, v] : list) h.add(k, v);
  return h;
}

// The server on loopback with the fixed public origin live, started by the tests that need it.
class RemotePairing : public ::testing::Test {
 protected:
  test::TestWebServer& server() {
    if (!server_) {
      test::RemoteServerOptions o;
      o.fixed = kLive;
      server_ = test::start_remote_server(std::move(o));
    }
    return *server_;
  }
  net::HttpResponse pair(const std::string& token, const std::string& ip = "203.0.113.7") {
    return test::send_json(server(), net::HttpMethod::post, "/api/v1/remote/session",
                           nlohmann::json{{"pairingToken", token}}.dump(),
                           test::tunnelled(kLive.public_host, ip));
  }
  std::unique_ptr<test::TestWebServer> server_;
};

TEST_F(RemotePairing, ClientKeyTakesTheFirstUsableForwardedAddress) {
  struct Case {
    const char* name;
    HeaderList headers;
    std::string key;
  };
  const Case cases[] = {
      {"cf-connecting-ip",
       {{"cf-connecting-ip", "203.0.113.7"}, {"x-forwarded-for", "198.51.100.1"}},
       "203.0.113.7"},
      {"x-forwarded-for first hop", {{"x-forwarded-for", " 198.51.100.1 , 10.0.0.1"}}, "198.51.100.1"},
      {"no header", {}, "unknown"},
      {"unusable cf value does not fall back",
       {{"cf-connecting-ip", "a\x01"}, {"x-forwarded-for", "1.1.1.1"}},
       "unknown"},
      {"empty first part", {{"x-forwarded-for", " , 1.1.1.1"}}, "unknown"},
      {"65 bytes", {{"cf-connecting-ip", std::string(65, 'a')}}, "unknown"},
      {"64 bytes", {{"cf-connecting-ip", std::string(64, 'a')}}, std::string(64, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(pairing_client_key(headers_of(c.headers)), c.key) << c.name;
}

TEST_F(RemotePairing, TokensCompareTrimmed) {
  EXPECT_TRUE(pairing_tokens_match("pairing-token-0123456789\n", "  pairing-token-0123456789  "));
  EXPECT_FALSE(pairing_tokens_match("pairing-token-012345678", "pairing-token-0123456789"));
  EXPECT_FALSE(pairing_tokens_match("pairing-token-0123456780", "pairing-token-0123456789"));
  EXPECT_FALSE(pairing_tokens_match("", "pairing-token-0123456789"));
}

TEST_F(RemotePairing, SessionIdsAndCookiesHaveTheirFixedForm) {
  const std::string id = new_remote_session_id();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{31}4[0-9a-f]{19}"))) << id;
  EXPECT_NE(id, new_remote_session_id());
  EXPECT_EQ(remote_session_set_cookie(id),
            "__Host-tarvo-remote=" + id + "; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=43200");
  EXPECT_EQ(remote_session_clear_cookie(),
            "__Host-tarvo-remote=; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=0");
}

TEST_F(RemotePairing, LimiterLocksAtFiveFailuresForThreeHundredSeconds) {
  WebServerState state(WebServerConfig{}, std::nullopt, nullptr, make_host_event_broadcast().first);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) record_pairing_failure(state, "a", t0 + std::chrono::seconds(i));
  EXPECT_FALSE(pairing_attempts_locked(state, "a", t0 + 10s));
  record_pairing_failure(state, "a", t0 + 11s);
  EXPECT_TRUE(pairing_attempts_locked(state, "a", t0 + 299s));
  EXPECT_FALSE(pairing_attempts_locked(state, "b", t0 + 299s));
  EXPECT_FALSE(pairing_attempts_locked(state, "a", t0 + 300s))
      << "the window ends 300 s after its first failure";
  EXPECT_EQ(state.pairing_attempts.count("a"), 0u);
  record_pairing_failure(state, "c", t0);
  record_pairing_failure(state, "c", t0 + 300s);
  EXPECT_EQ(state.pairing_attempts.at("c").failures, 1) << "a failure after the window starts a new one";
  record_pairing_success(state, "c");
  EXPECT_EQ(state.pairing_attempts.count("c"), 0u);
}

TEST_F(RemotePairing, NewSessionsSweepExpiredOnes) {
  WebServerState state(WebServerConfig{}, std::nullopt, nullptr, make_host_event_broadcast().first);
  const auto t0 = std::chrono::steady_clock::now();
  state.remote_sessions["old"] = t0 - 43200s;
  state.remote_sessions["recent"] = t0 - 43199s;
  store_remote_session(state, "new", t0);
  EXPECT_EQ(state.remote_sessions.count("old"), 0u);
  EXPECT_EQ(state.remote_sessions.count("recent"), 1u);
  EXPECT_EQ(state.remote_sessions.at("new"), t0);
}

TEST_F(RemotePairing, PairsThroughTheTunnelAndTheCookieOpensTheApi) {
  auto paired = pair("pairing-token-0123456789", "198.51.100.9");
  ASSERT_EQ(paired.status(), 200) << paired.body;
  EXPECT_EQ(paired.body, R"({"cloudflareAccessProtected":false,"paired":true,"remote":true})");
  EXPECT_FALSE(paired.headers().contains("vary"));
  const std::string set_cookie = paired.headers().get("set-cookie").value_or("");
  EXPECT_TRUE(std::regex_match(
      set_cookie,
      std::regex(
          "__Host-tarvo-remote=[0-9a-f]{64}; Path=/; HttpOnly; Secure; SameSite=Strict; Max-Age=43200")))
      << set_cookie;
  auto headers = test::tunnelled(kLive.public_host);
  headers.emplace_back("Cookie", test::cookie_pair(set_cookie));
  auto status = server().get("/api/v1/remote/session", headers);
  EXPECT_EQ(status.body, R"({"cloudflareAccessProtected":false,"paired":true,"remote":true})");
  auto bootstrap = server().get("/api/v1/bootstrap", headers);
  EXPECT_EQ(bootstrap.body.find("REMOTE_ACCESS_DENIED"), std::string::npos) << bootstrap.body;

  auto gone = test::send_json(server(), net::HttpMethod::del, "/api/v1/remote/session", "", headers);
  EXPECT_EQ(gone.status(), 204);
  EXPECT_EQ(gone.headers().get("set-cookie"), remote_session_clear_cookie());
  EXPECT_EQ(server().get("/api/v1/bootstrap", headers).status(), 401)
      << "the forgotten session no longer opens the API";
  auto without_cookie = test::send_json(server(), net::HttpMethod::del, "/api/v1/remote/session", "");
  EXPECT_EQ(without_cookie.status(), 204);
  EXPECT_EQ(without_cookie.headers().get("set-cookie"), remote_session_clear_cookie());
}

TEST_F(RemotePairing, FiveFailuresLockOneClientOnly) {
  for (int i = 0; i < 5; ++i) {
    auto wrong = pair("wrong-token-wrong-token");
    EXPECT_EQ(wrong.status(), 401) << i;
    EXPECT_EQ(wrong.body, R"({"error":"配对口令不正确"})");
  }
  auto locked = pair("pairing-token-0123456789");
  EXPECT_EQ(locked.status(), 429) << "locked even with the right token";
  EXPECT_EQ(locked.body, R"({"error":"配对尝试过多，请稍后再试"})");
  EXPECT_EQ(pair("wrong-token-wrong-token", "203.0.113.8").status(), 401)
      << "another client is counted apart";
}

TEST_F(RemotePairing, RefusesLocalCallersAndBadBodies) {
  auto local = test::send_json(server(), net::HttpMethod::post, "/api/v1/remote/session",
                               R"({"pairingToken":"pairing-token-0123456789"})",
                               {{"Origin", "http://127.0.0.1:5173"}});
  EXPECT_EQ(local.status(), 403);
  EXPECT_EQ(local.body, R"({"error":"remote origin required"})");
  auto number = test::send_json(server(), net::HttpMethod::post, "/api/v1/remote/session",
                                R"({"pairingToken":5})", test::tunnelled(kLive.public_host));
  EXPECT_EQ(number.status(), 422);
  auto broken = test::send_json(server(), net::HttpMethod::post, "/api/v1/remote/session", "{",
                                test::tunnelled(kLive.public_host));
  EXPECT_EQ(broken.status(), 400);
  auto extra = test::send_json(server(), net::HttpMethod::post, "/api/v1/remote/session",
                               R"({"pairingToken":"pairing-token-0123456789","device":"phone"})",
                               test::tunnelled(kLive.public_host));
  EXPECT_EQ(extra.status(), 200) << extra.body;
  auto local_status = server().get("/api/v1/remote/session");
  EXPECT_EQ(local_status.body, R"({"cloudflareAccessProtected":false,"paired":false,"remote":true})");
}

TEST_F(RemotePairing, WithoutRemoteAccessPairingIsDisabled) {
  auto unconfigured = test::start_remote_server({});
  auto status = unconfigured->get("/api/v1/remote/session");
  EXPECT_EQ(status.body, R"({"cloudflareAccessProtected":false,"paired":true,"remote":false})");
  auto post = test::send_json(*unconfigured, net::HttpMethod::post, "/api/v1/remote/session",
                              R"({"pairingToken":"pairing-token-0123456789"})",
                              {{"cf-connecting-ip", "203.0.113.7"}});
  EXPECT_EQ(post.status(), 404);
  EXPECT_EQ(post.body, R"({"error":"remote access disabled"})");
  auto number = test::send_json(*unconfigured, net::HttpMethod::post, "/api/v1/remote/session",
                                R"({"pairingToken":5})");
  EXPECT_EQ(number.status(), 422) << "the body is read before any remote-access check";
}

}  // namespace
}  // namespace tarvo::web_api
