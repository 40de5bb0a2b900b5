/*
 * Sends legal requirement requests through an account manager to a scripted account server, then
 * checks both what went out and what came back. A typical test queues an answer for one path, runs
 * the request to its end and reads the calls the server recorded. With nothing queued, the server
 * falls back to a default answer, which some tests rely on. Answers must therefore be queued
 * before the request that is to meet them.
 */
#include "server/diagnostics/legal_consent_client.h"

#include <gtest/gtest.h>

#include "auth/auth_test_support.h"
#include "common/async/block_on.h"
#include "common/async/spawn.h"
#include "common/program_version.h"

namespace tarvo::server::diagnostics {
namespace {

using nlohmann::json;
namespace cs = cloud_storage;

class LegalConsentClientTest : public auth::testing::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    login_ = auth::testing::make_login(now(), "lg", std::chrono::hours(1), std::chrono::hours(1),
                                       std::chrono::hours(24));
  }
  // Blocks until the coroutine has finished. The default body is an empty optional, so no body is
  // sent, which is not the same as sending a JSON null.
  cs::CloudResult<json> request(std::shared_ptr<auth::AuthManager> auth, std::string path,
                                net::HttpMethod method = net::HttpMethod::get,
                                std::optional<json> body = {}) {
    return run(legal_consent_request(std::move(auth), method, std::move(path), std::move(body)));
  }
  // Returns a copy: a list kept in a variable does not grow with later requests.
  std::vector<test::AccountCall> calls() const { return account_->calls(test::AccountEndpoint::Legal); }
  auth::CloudAuth login_;
};
using LegalConsentClient = LegalConsentClientTest;

TEST_F(LegalConsentClient, Paths) {
  // A relative path gets the prefix and one that already has it stays as it is. Leading slashes
  // are dropped ("//x" ends in "/x"), but a double slash further in is kept, and so is a percent
  // escape in the query.
  const std::pair<const char*, const char*> kept[] = {
      {"pending?surface=main&locale=zh-CN", "/v1/legal/requirements/pending?surface=main&locale=zh-CN"},
      {"/v1/legal/requirements/x/status", "/v1/legal/requirements/x/status"},
      {"/v1/legal/requirements", "/v1/legal/requirements"},
      {"//x", "/v1/legal/requirements/x"},
      {"a//b", "/v1/legal/requirements/a//b"},
      {"k/status?locale=zh%2DCN", "/v1/legal/requirements/k/status?locale=zh%2DCN"},
  };
  for (const auto& [path, want] : kept) {
    auto got = normalize_legal_path(path);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, want);
  }
  // Dot segments are refused at the start, in the middle and at the end, and having the full
  // prefix does not excuse them. The "%2F" here is in the path, unlike the accepted "%2D" above,
  // which is in the query.
  for (const char* refused : {"a/../b", "./x", "a\\b", "%2F/status", "x/.", "/v1/legal/requirements/../y"}) {
    auto got = normalize_legal_path(refused);
    ASSERT_FALSE(got) << refused;
    EXPECT_EQ(got.error().message(), kLegalInvalidPathText);
  }
}

TEST_F(LegalConsentClient, HeadersAndAnswers) {
  auto auth = signed_in(login_);
  auto pending = request(auth, "pending?surface=main&locale=zh-CN");
  ASSERT_TRUE(pending) << pending.error().text();
  // Nothing was queued, so this is the server's default answer with its envelope removed.
  EXPECT_EQ(*pending, json({{"requirements", json::array()}}));
  auto decided =
      request(auth, "cloud_storage_consent/decisions", net::HttpMethod::post, json{{"action", "accepted"}});
  ASSERT_TRUE(decided) << decided.error().text();
  EXPECT_EQ((*decided)["status"], "accepted");
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 2u);
  // Refers into the named copy; binding to calls()[0] directly would dangle once the temporary
  // list is gone.
  const auto& get = seen[0].request;
  EXPECT_EQ(get.target, "/v1/legal/requirements/pending?surface=main&locale=zh-CN");
  EXPECT_EQ(get.header("Authorization"), "Bearer " + login_.session_key);
  EXPECT_EQ(get.header("X-Tarvo-Device-Id"), auth->device_id());
  EXPECT_EQ(get.header("X-Tarvo-Platform"), "linux");
  EXPECT_EQ(get.header("X-Tarvo-App-Version"), std::string(kProgramVersion));
  EXPECT_EQ(get.header("Content-Type"), "") << "no body, no content type";
  EXPECT_EQ(seen[1].request.header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(seen[1].request.body), json({{"action", "accepted"}}));

  // Success bodies: "data" unwrapped even when null; no "data": the whole value; not JSON: the unreadable
  // answer.
  const std::pair<const char*, json> bodies[] = {
      {R"({"data":{"status":"accepted"}})", json{{"status", "accepted"}}},
      {R"({"data":null})", json(nullptr)},
      {R"({"status":"accepted"})", json{{"status", "accepted"}}},
  };
  for (const auto& [body, want] : bodies) {
    account_->queue_path_answer("GET", "/v1/legal/requirements/k/status", 200, body);
    auto got = request(auth, "k/status");
    // This tests for a value, not its content, so the row with a JSON null still counts as a
    // success.
    ASSERT_TRUE(got) << body;
    EXPECT_EQ(*got, want) << body;
  }
  account_->queue_path_answer("GET", "/v1/legal/requirements/k/status", 200, "not json");
  auto unreadable = request(auth, "k/status");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().unreadable);
}

TEST_F(LegalConsentClient, ErrorEnvelopes) {
  auto auth = signed_in(login_);
  struct Case {
    int status;
    const char* body;
    net::HttpHeaders headers;
    cs::GatewayHttpError want;
  };
  // A plain string under "error" becomes the message and gives no code. In an object "code" wins
  // over "type", and "type" fills in when there is no code. A message that is not a string, or an
  // empty body, gives the fixed fallback text, while an empty string is kept as the message. The
  // request id may hold a tab, but one with bytes outside ASCII is dropped.
  const Case cases[] = {
      {403, R"({"error":"quota"})", {}, {403, std::nullopt, "quota", std::nullopt}},
      {400,
       R"({"error":{"type":"denied","message":5}})",
       {},
       {400, "denied", "协议状态请求失败", std::nullopt}},
      {409,
       R"({"error":{"code":"c","type":"t","message":""}})",
       {{"X-Zuvon-Request-ID", "req-1\t2"}},
       {409, "c", "", "req-1\t2"}},
      {500,
       "",
       {{"X-Zuvon-Request-ID", "r\xc3\xa9q"}},
       {500, std::nullopt, "协议状态请求失败", std::nullopt}},
  };
  for (const auto& c : cases) {
    // The 1 is how many requests get this answer and the {} leaves it undelayed.
    account_->queue_path_answer("GET", "/v1/legal/requirements/k/status", c.status, c.body, 1, {}, c.headers);
    auto got = request(auth, "k/status");
    ASSERT_FALSE(got) << c.body;
    ASSERT_TRUE(got.error().gateway) << got.error().text();
    EXPECT_EQ(*got.error().gateway, c.want) << c.body;
  }
  // The displayed text adds the status to the message; the stored message does not contain it.
  EXPECT_EQ(cs::CloudError::from(cases[3].want).text(), "协议状态请求失败（HTTP 500）");
}

TEST_F(LegalConsentClient, RefusedPathSendsNothingAndNobodySignedIn) {
  // The account is signed in here, so the path alone causes the refusal.
  auto refused = request(signed_in(login_), "a/../b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kLegalInvalidPathText);
  auto nobody = request(manager(), "pending");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(), "未登录");
  EXPECT_TRUE(calls().empty());
}

TEST_F(LegalConsentClient, OneRetryAfterARefusedKey) {
  auto auth = signed_in(login_);
  // Signing in may already have asked for keys, so only the difference from this count is checked.
  const std::size_t keys_before = account_->calls(test::AccountEndpoint::SessionKeys).size();
  // Only one 401 is queued. The retry gets the default answer, whose status is "pending".
  account_->queue_path_answer("GET", "/v1/legal/requirements/k/status", 401, "{}");
  auto retried = request(auth, "k/status");
  ASSERT_TRUE(retried) << retried.error().text();
  EXPECT_EQ((*retried)["status"], "pending");
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(account_->calls(test::AccountEndpoint::SessionKeys).size(), keys_before + 1) << "one new key";
  EXPECT_NE(calls()[1].request.header("Authorization"), calls()[0].request.header("Authorization"));

  // Two refusals this time: the retry is refused as well, and its 401 is handed to the caller
  // instead of a third attempt. Two calls from before plus two now make four.
  account_->queue_path_answer("GET", "/v1/legal/requirements/k/status", 401, R"({"error":"no"})", 2);
  auto twice = request(auth, "k/status");
  ASSERT_FALSE(twice);
  ASSERT_TRUE(twice.error().gateway);
  EXPECT_EQ(twice.error().gateway->status, 401);
  EXPECT_EQ(calls().size(), 4u);
}

// A sign-out while the answer is on its way: the answer is dropped.
TEST_F(LegalConsentClient, SignOutWhileInFlight) {
  auto auth = signed_in(login_);
  // The two-second delay keeps the answer on its way while the sign-out runs.
  account_->queue_path_answer("GET", "/v1/legal/requirements/k/status", 200,
                              R"({"data":{"status":"accepted"}})", 1, std::chrono::milliseconds(2000));
  // The outer optional tells a task that never stored a result from one that stored an error.
  auto result = std::make_shared<std::optional<cs::CloudResult<json>>>();
  auto task = async::spawn(runtime_->executor(), [auth, result]() -> async::Task<void> {
    *result = co_await legal_consent_request(auth, net::HttpMethod::get, "k/status", std::nullopt);
  });
  // The request must have reached the server before the sign-out, or the test would only show a
  // request made while signed out.
  ASSERT_TRUE(account_->wait_for_calls(test::AccountEndpoint::Legal, 1));
  (void)run(auth->logout());
  (void)run(task.join());
  // Read only after the join, so the task's write has finished. The server answered 200, so the
  // error can come only from the account change.
  ASSERT_TRUE(result->has_value());
  ASSERT_FALSE(**result);
  EXPECT_EQ((**result).error().text(), kLegalAccountChangedText);
}

}  // namespace
}  // namespace tarvo::server::diagnostics
