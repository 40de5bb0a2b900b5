// The DingTalk app token request against the loopback open platform: a strict answer (both members, an
// unsigned lifetime, nothing after the object), refusals with their status and body, and the request body
// with its two members in order; and the process's caches: the override slot wins without a fetch, and
// another secret is another cache.
#include <string>

#include <gtest/gtest.h>

#include "connector/im/dingtalk/token.h"
#include "reply_test_support.h"

namespace tarvo::connector::im_test {
namespace {

using DingtalkToken = DingtalkReplyTest;

TEST_F(DingtalkToken, AnswersThatAreRefused) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    // Doubles as the switch between the two branches of the loop below, so a refusal has to name
    // its full message.
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"without a lifetime", 200, R"({"accessToken":"t"})", "Failed to parse token response"},
      {"a negative lifetime", 200, R"({"accessToken":"t","expireIn":-1})", "Failed to parse token response"},
      {"a fractional lifetime", 200, R"({"accessToken":"t","expireIn":7200.5})",
       "Failed to parse token response"},
      {"text after the object", 200, R"({"accessToken":"t","expireIn":7200} x)",
       "Failed to parse token response"},
      {"a refusal", 400, "bad", "DingTalk token request failed: 400 Bad Request bad"},
      {"an empty token and another member", 200, R"({"accessToken":"","expireIn":7200,"errcode":5})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sets the whole answer, not just failures: the accepted case with status 200 goes through it
    // too.
    api.set_token_failure(c.status, c.body);
    auto got = run(im::dingtalk::fetch_dingtalk_access_token({app_key, app_secret, net::HttpClient()}));
    if (c.error.empty()) {
      // ASSERT leaves the test here, which keeps the dereferences below off an error result. It
      // also means the cases after a failed one do not run.
      ASSERT_TRUE(got) << got.error().full_text();
      // The accepted case has an empty token and a nonzero errcode, so neither an empty value nor
      // an extra member counts as a refusal.
      EXPECT_EQ(got->token, "");
      EXPECT_EQ(got->lifetime_seconds, 7200u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(DingtalkToken, RequestBodyHasItsTwoMembersInOrder) {
  // The quote in the secret must be escaped on the wire: the three characters s"1 are sent as
  // s\"1.
  auto got = run(im::dingtalk::fetch_dingtalk_access_token({app_key, "s\"1", net::HttpClient()}));
  ASSERT_TRUE(got) << got.error().full_text();
  const auto requests = api.requests("POST", "/v1.0/oauth2/accessToken");
  ASSERT_EQ(requests.size(), 1u);
  // Compared as raw text, since parsing the body would hide the order of the members. The key is
  // pasted in unescaped, so app_key must hold nothing that JSON would escape.
  EXPECT_EQ(requests.at(0).body, R"({"appKey":")" + app_key + R"(","appSecret":"s\"1"})");
  EXPECT_EQ(requests.at(0).header("Content-Type"), "application/json");
}

TEST_F(DingtalkToken, OverrideSlotWinsAndSecretsMakeTheirOwnCache) {
  // The first call has to fetch, so no earlier test in the process may have cached this key and
  // secret.
  auto cached = run(im::dingtalk::get_dingtalk_access_token(nullptr, app_key, app_secret));
  ASSERT_TRUE(cached) << cached.error().full_text();
  auto slot = std::make_shared<im::dingtalk::TokenOverride>();
  slot->token = "set-by-hand";
  EXPECT_EQ(run(im::dingtalk::get_dingtalk_access_token(slot, app_key, app_secret)),
            std::string("set-by-hand"));
  auto empty_slot = std::make_shared<im::dingtalk::TokenOverride>();
  // A slot without a token falls through to the cache: same token as the first call, and the count
  // below stays at 1.
  EXPECT_EQ(run(im::dingtalk::get_dingtalk_access_token(empty_slot, app_key, app_secret)), *cached);
  EXPECT_EQ(api.token_requests(), 1u);

  auto other = run(im::dingtalk::get_dingtalk_access_token(nullptr, app_key, "secret-2"));
  ASSERT_TRUE(other) << other.error().full_text();
  EXPECT_NE(*other, *cached);
  EXPECT_EQ(api.token_requests(), 2u);
  const auto bodies = api.requests("POST", "/v1.0/oauth2/accessToken");
  EXPECT_EQ(bodies.at(0).body, R"({"appKey":")" + app_key + R"(","appSecret":"secret-1"})");
  EXPECT_EQ(bodies.at(1).body, R"({"appKey":")" + app_key + R"(","appSecret":"secret-2"})");
}

}  // namespace
}  // namespace tarvo::connector::im_test
