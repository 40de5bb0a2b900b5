/*
 * Checks how the account client builds its requests and turns the service's answers into values or
 * into errors a user can read. Some tests hand made-up values straight to the mapping functions;
 * the rest prepare the loopback service through account_, drive a client coroutine to its end with
 * run(), then look at the result and often at the request the service recorded. Credentials and
 * canned answers have to be in place before the call they are meant for. No call takes a URL: the
 * target comes from the cloud environment the fixture sets up for each test.
 */
#include "auth/client/account_api.h"

#include <limits>

#include <gtest/gtest.h>

#include "../auth_test_support.h"
#include "common/async/block_on.h"
#include "common/time_text.h"

namespace tarvo::auth_test {
namespace {

using namespace std::chrono_literals;
using namespace tarvo::auth;
using test::AccountEndpoint;
using test::AccountMode;
namespace testing = tarvo::auth::testing;

class AccountApi : public testing::AuthTest {
 protected:
  // Shared by the calls inside one test; gtest builds a new fixture object for each test, so no
  // client state passes from one test to the next.
  net::HttpClient client_;
};

// Pins three separate readings of a refusal: the sentence, the code and the retry delay. A body
// that is empty, HTML or short of fields must still give a sentence, so the status alone has to be
// enough.
TEST_F(AccountApi, RefusalsBecomeUserSentences) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    std::optional<std::string> code;
    std::optional<std::uint64_t> retry;
  };
  // Known English texts are translated by exact, case-sensitive match: "Token expired" becomes the
  // Chinese sentence, "Token Expired" passes through as it came. An empty message stays empty,
  // while an absent one falls back to the status, as in 400 with type 3. For the code, a string
  // error.type wins over error.code ("auth" over "E1"), a non-string type yields to the code
  // ("X"), and a top-level code counts when there is no error object. The delay is taken only from
  // inside error and only as a non-negative integer, so -5, 2.5 and a top-level 9 all give none.
  for (const Case& c : {
           Case{404, "<html>nope</html>", "请求失败 (404)", std::nullopt, std::nullopt},
           Case{503, "", "服务器暂时不可用，请稍后重试", std::nullopt, std::nullopt},
           Case{500, "{}", "服务器内部错误 (500)", std::nullopt, std::nullopt},
           Case{501, "", "服务器内部错误 (501)", std::nullopt, std::nullopt},
           Case{418, "", "请求失败 (418)", std::nullopt, std::nullopt},
           Case{401, R"({"error":{"type":"auth","code":"E1","message":"Token expired"}})",
                "登录已过期，请重新登录", "auth", std::nullopt},
           Case{429, R"({"error":{"retry_after_seconds":30,"message":"Rate limit exceeded"}})",
                "请求过于频繁，请稍后再试", std::nullopt, 30},
           Case{401, R"({"error":{"message":"Token Expired"}})", "Token Expired", std::nullopt, std::nullopt},
           Case{402, R"({"error":"Insufficient balance"})", "账户余额不足，请联系管理员充值", std::nullopt,
                std::nullopt},
           Case{400, R"({"code":"C","message":""})", "", "C", std::nullopt},
           Case{429, R"({"error":{"retry_after_seconds":-5}})", "请求过于频繁，请稍后再试", std::nullopt,
                std::nullopt},
           Case{429, R"({"error":{"retry_after_seconds":2.5}})", "请求过于频繁，请稍后再试", std::nullopt,
                std::nullopt},
           Case{429, R"({"retry_after_seconds":9})", "请求过于频繁，请稍后再试", std::nullopt, std::nullopt},
           Case{400, R"({"error":{"type":3,"code":"X"}})", "请求失败 (400)", "X", std::nullopt},
           Case{403, R"({"code":"disabled"})", "账户已被禁用", "disabled", std::nullopt},
           Case{400, R"({"error":{"message":"Nickname must be 1-100 characters"}})",
                "昵称长度应为 1–100 个字符", std::nullopt, std::nullopt},
       }) {
    client::AuthError e = client::auth_api_error_from_response(static_cast<std::uint16_t>(c.status), c.body);
    // Fatal on purpose: the checks below go through api(), which needs an error of this kind.
    ASSERT_EQ(e.kind(), client::AuthError::Kind::api) << c.body;
    EXPECT_EQ(e.api_status(), c.status);
    EXPECT_EQ(e.message(), c.message) << c.body;
    EXPECT_EQ(e.api()->code, c.code) << c.body;
    EXPECT_EQ(e.api()->retry_after_seconds, c.retry) << c.body;
  }
}

// The lifetime is counted from the local time t, so 3600 gives t + 1h even though the service
// states t + 10min. Zero, negative and absent lifetimes fall back to the stated time.
TEST_F(AccountApi, SessionKeyExpiryPrefersAPositiveLifetime) {
  const UtcTime t = now();
  const UtcTime stated = t + 10min;
  struct Case {
    std::optional<std::int64_t> ttl;
    UtcTime want;
  };
  // The largest int64 number of seconds added to t would overflow; this function then uses the
  // stated time, whereas checked_session_key_expiry gives no value for the same input.
  for (const Case& c : {Case{3600, t + 1h}, Case{0, stated}, Case{-5, stated}, Case{std::nullopt, stated},
                        Case{std::numeric_limits<std::int64_t>::max(), stated}}) {
    EXPECT_EQ(client::session_key_expiry(client::SessionKeyResponse{"k", stated, c.ttl}, t), c.want)
        << (c.ttl ? std::to_string(*c.ttl) : "none");
  }
}

TEST_F(AccountApi, CreateSessionKeySendsTheAccessTokenAndTheDeviceId) {
  account_->accept_access_token("at-1");
  auto with_device = run(client::create_session_key(client_, std::string("dev-1"), "at-1"));
  ASSERT_TRUE(with_device) << with_device.error().full_text();
  EXPECT_EQ(with_device->key, "sk-f1");
  EXPECT_EQ(with_device->ttl_seconds, 3600);

  // An engaged optional holding an empty string, which is a different input from the nullopt used
  // further down; it must not turn into a device_id of "".
  auto without_device = run(client::create_session_key(client_, std::string(), "at-1"));
  ASSERT_TRUE(without_device);
  auto calls = account_->calls(AccountEndpoint::SessionKeys);
  // Stops here if a request was not recorded, since both entries are indexed below.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].request.header("Authorization"), "Bearer at-1");
  EXPECT_EQ(nlohmann::json::parse(calls[0].request.body), (nlohmann::json{{"device_id", "dev-1"}}));
  EXPECT_EQ(calls[0].request.header("Content-Type"), "application/json");
  EXPECT_EQ(calls[1].request.body, "") << "an empty device id sends no body";

  auto refused = run(client::create_session_key(client_, std::nullopt, "at-unknown"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().api_status(), 401);
  EXPECT_EQ(refused.error().message(), "登录已过期，请重新登录");
}

// The status is 200 and the credentials are accepted in every case, so the body alone causes the
// failure. A caller must get a format error and not a half-filled record.
TEST_F(AccountApi, MalformedSuccessAnswersAreFormatErrors) {
  account_->accept_access_token("at-1");
  account_->accept_refresh_token("rt-1");
  // A valid time, so that a case fails for its intended defect and not for its date.
  const std::string t = format_rfc3339(now() + 1h);
  const std::string user = R"({"id":1,"name":"n"})";
  struct Case {
    AccountEndpoint endpoint;
    std::string body;
  };
  // In order: no expiry, no key, text after the object, a fractional lifetime, no tenant, a
  // numeric balance, and no JSON at all. The balance case matters because the amount is text and a
  // number is not converted.
  for (const Case& c : {
           Case{AccountEndpoint::SessionKeys, R"({"key":"k"})"},
           Case{AccountEndpoint::SessionKeys, R"({"expires_at":")" + t + R"("})"},
           Case{AccountEndpoint::SessionKeys, R"({"key":"k","expires_at":")" + t + R"("} trailing)"},
           Case{AccountEndpoint::SessionKeys, R"({"key":"k","expires_at":")" + t + R"(","ttl_seconds":1.5})"},
           Case{AccountEndpoint::Refresh, R"({"access_token":"a","refresh_token":"r","access_expires_at":")" +
                                              t + R"(","refresh_expires_at":")" + t + R"(","user":)" + user +
                                              "}"},
           Case{AccountEndpoint::Refresh, R"({"access_token":"a","refresh_token":"r","access_expires_at":")" +
                                              t + R"(","refresh_expires_at":")" + t + R"(","user":)" + user +
                                              R"(,"tenant":{"id":1,"name":"x","balance":5}})"},
           Case{AccountEndpoint::Refresh, "not json"},
       }) {
    account_->set_answer(c.endpoint, 200, c.body);
    // Declared outside the branches because the two calls return different result types, each gone
    // at the end of its branch.
    Error error;
    if (c.endpoint == AccountEndpoint::SessionKeys) {
      auto r = run(client::create_session_key(client_, std::nullopt, "at-1"));
      ASSERT_FALSE(r) << c.body;
      error = r.error();
    } else {
      auto r = run(client::refresh_token(client_, "rt-1"));
      ASSERT_FALSE(r) << c.body;
      error = r.error();
    }
    // rfind with position 0 succeeds only when the message starts with the prefix; the parser
    // detail after it is left open.
    EXPECT_EQ(error.message().rfind("服务器响应格式异常: ", 0), 0u) << c.body << " -> " << error.full_text();
    account_->clear_answer(c.endpoint);
  }
}

TEST_F(AccountApi, RefreshSendsTheTokenWithoutCredentialAndReadsTheTenant) {
  account_->accept_refresh_token("rt-1");
  // A tenant with only id and name: the plain text fields must come back empty and the optional
  // ones unset, without the refresh failing.
  account_->set_profile(test::AccountApiFixture::default_user(), {{"id", 9}, {"name", "Solo"}});
  auto r = run(client::refresh_token(client_, "rt-1"));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_NE(r->refresh_token, "rt-1");
  EXPECT_EQ(r->tenant.balance, "");
  EXPECT_EQ(r->tenant.type, "");
  EXPECT_FALSE(r->tenant.product_name);
  EXPECT_FALSE(r->tenant.font_family);
  auto call = account_->calls(AccountEndpoint::Refresh).at(0);
  // The refresh token in the body is the only credential; an Authorization header would mean an
  // access token had slipped in.
  EXPECT_FALSE(call.request.headers.contains("Authorization"));
  EXPECT_EQ(nlohmann::json::parse(call.request.body), (nlohmann::json{{"refresh_token", "rt-1"}}));

  // The first call used up rt-1, so a caller that does not keep the returned token cannot refresh
  // again.
  auto again = run(client::refresh_token(client_, "rt-1"));
  ASSERT_FALSE(again) << "a rotated refresh token is refused";
  EXPECT_EQ(again.error().api_status(), 401);
}

TEST_F(AccountApi, ProfileNamesTheUnreadablePart) {
  account_->accept_session_key("sk-1");
  struct Case {
    std::string body;
    std::string prefix;
  };
  // The user part is read before the tenant, so a body with neither, such as [1,2], is reported as
  // a user failure. The id "1" shows that a string is not converted to a number.
  for (const Case& c : {Case{R"({"tenant":{"id":1,"name":"t"}})", "Failed to parse user profile: "},
                        Case{R"({"user":{"id":"1","name":"u"},"tenant":{"id":1,"name":"t"}})",
                             "Failed to parse user profile: "},
                        Case{R"({"user":{"id":1,"name":"u"}})", "Failed to parse tenant profile: "},
                        Case{"[1,2]", "Failed to parse user profile: "}}) {
    account_->set_answer(AccountEndpoint::Profile, 200, c.body);
    auto r = run(client::get_profile(client_, "sk-1"));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().full_text();
  }
  // Text that is not JSON fails before either part is looked at, so the error must name neither.
  account_->set_answer(AccountEndpoint::Profile, 200, "<html>");
  auto not_json = run(client::get_profile(client_, "sk-1"));
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().message().find("Failed to parse"), std::string::npos);

  // With the canned answer gone the endpoint checks the session key again and serves its default
  // profile, which comes back as a user and tenant pair.
  account_->clear_answer(AccountEndpoint::Profile);
  auto ok = run(client::get_profile(client_, "sk-1"));
  ASSERT_TRUE(ok) << ok.error().full_text();
  EXPECT_EQ(ok->first.username, "lin@acme");
  EXPECT_EQ(ok->second.product_name, "Acme AI");
  EXPECT_EQ(account_->calls(AccountEndpoint::Profile).back().request.header("Authorization"), "Bearer sk-1");
}

TEST_F(AccountApi, ModelListKeepsEntriesWithAnIdAndNamesTheDefaults) {
  account_->accept_session_key("sk-1");
  // Nine entries go in and five come out: those with no id, an empty id, a numeric id or no object
  // at all are dropped without failing the list.
  account_->set_models(nlohmann::json::parse(R"([
    {"id":"default-chat"}, {"name":"no id"}, {"id":""}, {"id":7},
    {"id":"Default-Chat","intent":"vision"}, {"id":"r1","intent":"reasoning"}, {"id":"r2","intent":"reasoner"},
    {"id":"default-image","intent":5}, "text"])"));
  // Made before the call, because a LogTail sees only what is logged after its construction.
  testing::LogTail log;
  auto listed = run(client::list_models(client_, "sk-1"));
  ASSERT_TRUE(listed) << listed.error().full_text();
  // Order is kept. Built-in names need an exact id, so "Default-Chat" shows its own id and is not
  // merged with "default-chat". "reasoning" is folded into "reasoner", and an absent or non-string
  // intent becomes "chat".
  const std::vector<client::AvailableModel> expected = {{"default-chat", "默认对话", "chat"},
                                                {"Default-Chat", "Default-Chat", "vision"},
                                                {"r1", "r1", "reasoner"},
                                                {"r2", "r2", "reasoner"},
                                                {"default-image", "默认图像", "chat"}};
  EXPECT_EQ(*listed, expected);
  EXPECT_EQ(account_->calls(AccountEndpoint::Models).back().request.header("Authorization"), "Bearer sk-1");
  // The log gives the length of the key ("sk-1" has 4 characters) in place of the key itself.
  EXPECT_TRUE(log.contains("[list_models] GET " + account_->base_url() + "/tarvo/v2/ai/models session_key_len=4"));
  EXPECT_TRUE(log.contains("[list_models] status=200 OK request_id=-")) << log.text();

  // JSON without a usable data list counts as no models, unlike the profile, where a wrong shape
  // is an error.
  for (const char* body : {R"({"data":{"id":"x"}})", R"({})", R"([])"}) {
    account_->set_answer(AccountEndpoint::Models, 200, body);
    auto empty = run(client::list_models(client_, "sk-1"));
    ASSERT_TRUE(empty) << body;
    EXPECT_TRUE(empty->empty()) << body;
  }
  account_->set_answer(AccountEndpoint::Models, 403, R"({"error":{"code":"forbidden","message":"no"}})");
  auto refused = run(client::list_models(client_, "sk-1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().api_status(), std::optional<std::uint16_t>(403));
  EXPECT_TRUE(log.contains("[list_models] failed: status=403 Forbidden request_id=- body=")) << log.text();
}

TEST_F(AccountApi, LoginSendsTheNameAndPasswordWithoutCredential) {
  // The blanks belong to the password: it must travel untrimmed, and the trimmed "pw" is refused
  // below.
  account_->accept_login("alice", " pw ");
  auto ok = run(client::login(client_, "alice", " pw "));
  ASSERT_TRUE(ok) << ok.error().full_text();
  EXPECT_EQ(ok->user.username, "lin@acme");
  auto call = account_->calls(AccountEndpoint::Login).back().request;
  EXPECT_EQ(call.header("Authorization"), "");
  EXPECT_EQ(nlohmann::json::parse(call.body), nlohmann::json({{"username", "alice"}, {"password", " pw "}}));

  auto refused = run(client::login(client_, "alice", "pw"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().api_status(), std::optional<std::uint16_t>(401));
  // Starts like a login record but has text after the object, so a 200 status is not enough for a
  // login.
  account_->set_answer(AccountEndpoint::Login, 200, R"({"access_token":"a"} x)");
  auto garbled = run(client::login(client_, "alice", " pw "));
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().message().rfind("服务器响应格式异常: ", 0), 0u) << garbled.error().full_text();
}

// Here an overflowing lifetime gives no value at all, even though the response states a usable
// time. Otherwise the rule is the same: 30 gives t + 30s, and -5 falls back to the stated t + 60s.
TEST_F(AccountApi, CheckedSessionKeyExpiryRefusesAnOverflowingLifetime) {
  const UtcTime t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  client::SessionKeyResponse r{"k", t + 60s, std::numeric_limits<std::int64_t>::max()};
  EXPECT_FALSE(client::checked_session_key_expiry(r, t));
  r.ttl_seconds = 30;
  EXPECT_EQ(client::checked_session_key_expiry(r, t), t + 30s);
  r.ttl_seconds = -5;
  EXPECT_EQ(client::checked_session_key_expiry(r, t), t + 60s);
}

// Without an HTTP answer there is no status to report, which lets a caller tell a network failure
// from a refusal such as 401.
TEST_F(AccountApi, TransportFailuresCarryNoStatus) {
  account_->set_mode(AccountEndpoint::SessionKeys, AccountMode::Reset);
  auto reset = run(client::create_session_key(client_, std::nullopt, "at-1"));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind(), client::AuthError::Kind::other);
  EXPECT_FALSE(reset.error().api_status());

  // Overrides the fixture's cloud address for the rest of this test; as a local it is destroyed
  // before TearDown drops the fixture's own override, so the two unwind in reverse order.
  test::ScopedCloudEnv nowhere(test::AccountApiFixture::unreachable_base_url());
  auto unreachable = run(client::refresh_token(client_, "rt-1"));
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(unreachable.error().api_status());
}

}  // namespace
}  // namespace tarvo::auth_test
