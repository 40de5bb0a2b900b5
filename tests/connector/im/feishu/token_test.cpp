// The Feishu tenant token against the loopback open platform: the reply's reading and texts, and the
// app's manager that asks once while its token lives.
#include "connector/im/feishu/open_api.h"

#include "connector/im/feishu/feishu_test_support.h"

namespace tarvo::connector::im::feishu_test {

class FeishuToken : public FeishuStreamHarness {
 protected:
  std::size_t token_requests() {
    std::size_t n = 0;
    for (const auto& r : platform_.http().requests())
      if (r.path == "/open-apis/auth/v3/tenant_access_token/internal") ++n;
    return n;
  }
};

namespace {

TEST_F(FeishuToken, RepliesAreReadStrictly) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {200, R"({"code":0,"msg":"ok","tenant_access_token":"t","expire":7200})", "t", ""},
      {200, R"({"code":0,"tenant_access_token":"t"})", std::nullopt, "parse feishu token resp"},
      {200, R"({"code":10003,"msg":"bad app","tenant_access_token":"t","expire":1})", std::nullopt,
       "feishu tenant_access_token errcode=10003 msg=bad app"},
      {200, R"({"code":10003,"tenant_access_token":"t","expire":1})", std::nullopt,
       "feishu tenant_access_token errcode=10003 msg="},
      {400, "nope", std::nullopt, "feishu tenant_access_token http: 400 Bad Request nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    platform_.set_tenant_token("unused", c.status, c.body);
    net::HttpClient client;
    auto got = run(fetch_tenant_access_token("cli_a", "sec", platform_.api_base(), client));
    if (c.token) {
      ASSERT_TRUE(got) << got.error().full_text();
      EXPECT_EQ(got->token, *c.token);
      EXPECT_EQ(got->lifetime_seconds, 7200u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  auto body = nlohmann::json::parse(platform_.http().requests().back().body);
  EXPECT_EQ(body, (nlohmann::json{{"app_id", "cli_a"}, {"app_secret", "sec"}}));
}

TEST_F(FeishuToken, TheManagerAsksOnceWhileItsTokenLives) {
  platform_.set_tenant_token("t-live");
  auto manager = make_feishu_token_manager("cli_a", "sec", platform_.api_base());
  for (int i = 0; i < 3; ++i) {
    auto token = run(get_feishu_access_token(manager));
    ASSERT_TRUE(token) << token.error().full_text();
    EXPECT_EQ(*token, "t-live");
  }
  EXPECT_EQ(token_requests(), 1u);
}

}  // namespace
}  // namespace tarvo::connector::im::feishu_test
