// The account routes of the console program itself, against the loopback account service.
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/account_fixture.h"
#include "support/test_home.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;
using tarvo::test::AccountEndpoint;

// The home and data folders belong to the test, not to a program, so a second program started over
// them finds what the first one stored.
class AccountProgram : public ::testing::Test {
 protected:
  AccountProgram() { account_.accept_login("alice", "pw"); }
  // Both cloud URLs point at the one loopback service, so a login, an order call and a logout all
  // land in the same record.
  std::unique_ptr<WebApiProgram> start() {
    return std::make_unique<WebApiProgram>(
        home_.path(), data_.path(), std::nullopt,
        std::vector<std::pair<std::string, std::string>>{{"TARVO_CLOUD_TENANT_URL", account_.base_url()},
                                                         {"TARVO_CLOUD_OPS_URL", account_.base_url()}});
  }
  // With no body given, the request is sent without a JSON one, as the acknowledge calls below do.
  net::HttpResponse post(WebApiProgram& p, const std::string& path, std::optional<std::string> body) {
    auto r = net::HttpRequest::post(p.url(path));
    if (body) r.json(*body);
    return p.send(std::move(r));
  }

  tarvo::test::AccountApiFixture account_;
  tarvo::testing::TempDir home_, data_;
};

TEST_F(AccountProgram, SignInRestartAcknowledgeAndSignOut) {
  auto program = start();
  EXPECT_EQ(program->get("/api/v1/account").text(),
            R"({"loggedIn":false,"user":null,"tenant":null,"models":[]})");

  // A name of three spaces counts as empty. The Login count staying at 0 shows that the refusal
  // comes before the service is asked.
  auto blank = post(*program, "/api/v1/account/session", R"({"username":"   ","password":"x"})");
  EXPECT_EQ(blank.status(), 422);
  EXPECT_EQ(blank.text(), R"({"error":"请输入用户名和密码"})");
  EXPECT_EQ(account_.count(AccountEndpoint::Login), 0u);

  auto out = post(*program, "/api/v1/account/billing/recharge-orders/+42/acknowledge", std::nullopt);
  EXPECT_EQ(out.status(), 401);
  EXPECT_EQ(out.text(), R"({"error":"未登录","code":"auth_error"})");

  auto in = post(*program, "/api/v1/account/session", R"({"username":"  alice ","password":"pw"})");
  ASSERT_EQ(in.status(), 200) << in.text();
  auto view = json::parse(in.text());
  EXPECT_TRUE(view["loggedIn"]);
  EXPECT_EQ(view["user"]["username"], tarvo::test::AccountApiFixture::default_user()["username"]);
  EXPECT_EQ(view["models"].size(), 2u);
  // "  alice " went in with spaces around it, and the service must be sent "alice".
  EXPECT_EQ(json::parse(account_.calls(AccountEndpoint::Login)[0].request.body)["username"], "alice");
  EXPECT_TRUE(
      json::parse(account_.calls(AccountEndpoint::SessionKeys)[0].request.body).contains("device_id"));
  const auto stored = data_.path() / "global" / "auth" / "cloud_auth";
  // The whole file has to match: 24 hex digits, a colon, then hex to the end. A login written as
  // plain JSON would fail here.
  EXPECT_TRUE(
      std::regex_match(tarvo::testing::read_text_file(stored), std::regex("^[0-9a-f]{24}:[0-9a-f]+$")));
  auto marker =
      json::parse(tarvo::testing::read_text_file(data_.path() / "global" / "auth" / "active_account.json"));
  EXPECT_EQ(marker["scopeKey"], "t_42__u_7");

  auto ack = post(*program, "/api/v1/account/billing/recharge-orders/+42/acknowledge", std::nullopt);
  EXPECT_EQ(ack.status(), 200) << ack.text();
  EXPECT_EQ(ack.text(), R"({"acknowledged":true})");
  // The order id is passed on as a number, not as the text of the route: "+42" comes out as "42".
  EXPECT_EQ(account_.calls(AccountEndpoint::RechargeAck).at(0).request.path,
            "/v1/billing/recharge-orders/42/acknowledge");

  // A restart restores the stored login.
  ASSERT_TRUE(program->interrupt());
  // The new program is built before the assignment destroys the old one, so the interrupt has to
  // come first, or both would work on the same folders.
  program = start();
  EXPECT_TRUE(json::parse(program->get("/api/v1/account").text())["loggedIn"]);

  auto gone = program->send(net::HttpRequest::del(program->url("/api/v1/account/session")));
  EXPECT_EQ(gone.status(), 200) << gone.text();
  EXPECT_EQ(gone.text(), "null");
  EXPECT_FALSE(std::filesystem::exists(stored));
  auto logouts = account_.calls(AccountEndpoint::Logout);
  ASSERT_EQ(logouts.size(), 1u);
  // The access token held then: the newest one the service handed out (the account view may have rotated
  // the tokens in the background; a sign-out waits for a rotation in progress).
  const std::string newest = account_.issued_refresh_tokens().back();  // "rt-f<n>" goes with "at-f<n>"
  // substr(3) drops "rt-": a newest refresh token "rt-f2" gives "f2", and the logout must then
  // carry "Bearer at-f2".
  EXPECT_EQ(logouts[0].request.header("Authorization"), "Bearer at-" + newest.substr(3));
  ASSERT_TRUE(program->interrupt());
}

}  // namespace
}  // namespace tarvo::web_api::test
