// Registration and password reset: the members are read and judged in a fixed order, the service gets the
// trimmed form without a credential, and every failure is a 422 with the message alone.
#include <gtest/gtest.h>

#include "web_api/account/billing_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

using tarvo::test::AccountEndpoint;
using tarvo::test::AccountMode;
using json = nlohmann::json;

using AccountRegistrationRoute = BillingRoutesTest;

TEST_F(AccountRegistrationRoute, MembersAreReadInOrderThenTheMethodThenTheLength) {
  struct Row {
    const char* route;
    std::string body;
    std::string error;
  } rows[] = {
      {"/account/registration", R"({"method":"Email","code":"1","password":"12345678"})", "注册方式无效"},
      {"/account/registration", R"({"method":" email","email":"a@b","code":"1","password":"12345678"})",
       "注册方式无效"},
      {"/account/registration", R"({"method":"","email":"a@b","code":"1","password":"12345678"})", "注册方式无效"},
      {"/account/registration", R"({"method":"bogus","password":"12345678"})", "缺少或无效的 code 参数"},
      {"/account/registration", R"({"method":"phone","code":"1"})", "缺少或无效的 password 参数"},
      {"/account/registration", R"([{"method":"phone"}])", "缺少或无效的 method 参数"},
      {"/account/registration", R"({"method":"phone","phone":"138","code":"  ","password":"12345678"})",
       "请填写手机号、验证码和密码"},
      {"/account/registration", R"({"method":"phone","phone":138,"code":"1","password":"12345678"})",
       "请填写手机号、验证码和密码"},
      {"/account/registration", R"({"method":"email","email":"a@b","code":"1","password":""})",
       "请填写邮箱、验证码和密码"},
      {"/account/registration", R"({"method":"email","email":"a@b","code":"1","password":"密码密码密码密"})",
       "密码至少 8 个字符"},
      {"/account/password/reset", R"({"method":"Phone","phone":"138","code":"1","password":"12345678"})",
       "重置方式无效"},
      {"/account/password/reset", R"({"method":"phone","email":"a@b","code":"1","password":"12345678"})",
       "请填写手机号、验证码和新密码"},
      {"/account/password/reset", R"({"method":"email","email":"a@b","code":"\u3000","password":"12345678"})",
       "请填写邮箱、验证码和新密码"},
      {"/account/password/reset", R"({"method":"email","email":"a@b","code":"1","password":"1234567"})",
       "密码至少 8 个字符"},
      {"/account/password/reset", R"({"phone":"138","code":"1","password":"12345678"})",
       "缺少或无效的 method 参数"},
  };
  for (const Row& row : rows) {
    auto r = post(row.route, row.body);
    EXPECT_EQ(r.status(), 422) << row.route << " " << row.body;
    // The whole body is compared, so an extra member beside the error would fail the row.
    EXPECT_EQ(r.text(), (json{{"error", row.error}}).dump()) << row.route << " " << row.body;
  }
  // Counted after the loop, so one refused form that still reached the service would show here.
  EXPECT_EQ(account_->count(AccountEndpoint::Register), 0u);
  EXPECT_EQ(account_->count(AccountEndpoint::ResetPassword), 0u);
}

TEST_F(AccountRegistrationRoute, TheServiceGetsTheTrimmedFormInAscendingOrderWithoutCredential) {
  sign_in();  // a login must not put a credential on these calls
  // The password is seven spaces and an x, eight characters as typed. Trimmed like the email and
  // the code it would be one character long and be refused, so a 200 shows that it is measured
  // untouched.
  auto reg = post("/account/registration",
                  R"({"method":"email","email":"  a@b.c  ","code":" 123 ","password":"       x"})");
  EXPECT_EQ(reg.status(), 200) << reg.text();
  EXPECT_EQ(reg.text(), "null");
  // The method is phone, yet an email comes along, and a name that the reset form does not have.
  // The check on the forwarded body below shows the email kept and the name dropped.
  auto reset = post("/account/password/reset",
                    R"({"method":"phone","phone":"138 ","email":"e@x","code":"9","password":"abcdefgh","name":"n"})");
  EXPECT_EQ(reset.status(), 200) << reset.text();

  auto registered = account_->calls(AccountEndpoint::Register);
  ASSERT_EQ(registered.size(), 1u);
  // This is a comparison of text, not of parsed JSON, so the order of the members counts too. The
  // name and phone that the page left out are sent as empty strings.
  EXPECT_EQ(registered[0].request.body,
            R"({"code":"123","email":"a@b.c","method":"email","name":"","password":"       x","phone":""})");
  EXPECT_EQ(registered[0].request.header("Authorization"), "");
  EXPECT_EQ(registered[0].request.header("Content-Type"), "application/json");
  auto resets = account_->calls(AccountEndpoint::ResetPassword);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].request.body,
            R"({"code":"9","email":"e@x","method":"phone","password":"abcdefgh","phone":"138"})");
  EXPECT_EQ(resets[0].request.header("Authorization"), "");
}

TEST_F(AccountRegistrationRoute, ServiceFailuresAreUnprocessableWithTheMessageAlone) {
  const std::string form = R"({"method":"phone","phone":"138","code":"1","password":"12345678"})";
  // The first two columns are what the service answers, the last two what the page must get. The
  // 429 row loses its code and its retry delay, the 404 row has no JSON to read and falls back on
  // the status number, and the 201 row counts as success although its body is not JSON. The 404
  // answer needs the j delimiter because its text contains a parenthesis followed by a quote,
  // which would end a plain raw string.
  struct Row {
    int status;
    std::string body;
    int answer_status;
    std::string answer;
  } rows[] = {
      {429, R"({"error":{"code":"rate","message":"Rate limit exceeded","retry_after_seconds":30}})", 422,
       R"({"error":"请求过于频繁，请稍后再试"})"},
      {400, R"({"error":"phone already registered"})", 422, R"({"error":"该手机号已被注册"})"},
      {404, "<html>not here</html>", 422, R"j({"error":"请求失败 (404)"})j"},
      {201, "whatever", 200, "null"},
  };
  for (const Row& row : rows) {
    account_->set_answer(AccountEndpoint::Register, row.status, row.body);
    auto r = post("/account/registration", form);
    EXPECT_EQ(r.status(), row.answer_status) << row.body;
    EXPECT_EQ(r.text(), row.answer) << row.body;
  }
  account_->clear_answer(AccountEndpoint::Register);
  // Here the call itself fails instead of being answered with a status. The wording is left open:
  // the test asks for some message and for no code member.
  account_->set_mode(AccountEndpoint::ResetPassword, AccountMode::Reset);
  auto unreachable = post("/account/password/reset", form);
  EXPECT_EQ(unreachable.status(), 422);
  auto body = body_of(unreachable);
  EXPECT_FALSE(body.value("error", "").empty()) << unreachable.text();
  EXPECT_FALSE(body.contains("code")) << unreachable.text();
}

TEST_F(AccountRegistrationRoute, TheBodyIsReadBeforeTheOriginAndTheOriginBeforeTheMembers) {
  // Built by hand because this request needs a content type other than JSON. Its body also lacks
  // members, so the 415 shows that the type is judged before them.
  auto request = net::HttpRequest::post(server_->url("/api/v1/account/registration"));
  request.bytes(R"({"method":"phone"})", "text/plain");
  auto plain = server_->send(std::move(request));
  EXPECT_EQ(plain.status(), 415) << plain.text();
  // Cut-off JSON from a foreign origin: 400 rather than 403 means that the body is parsed before
  // the origin is looked at.
  auto broken = post("/account/registration", "{\"method\":", kForeignOrigin);
  EXPECT_EQ(broken.status(), 400) << broken.text();
  // This body parses but has a wrong method and no code or password. The 403 shows that the origin
  // is settled before any of those faults is reported.
  auto foreign = post("/account/password/reset", R"({"method":"Email"})", kForeignOrigin);
  EXPECT_EQ(foreign.status(), 403);
  EXPECT_EQ(body_of(foreign).value("error", ""), "origin forbidden");
  EXPECT_EQ(account_->count(AccountEndpoint::Register) + account_->count(AccountEndpoint::ResetPassword), 0u);
}

}  // namespace
}  // namespace tarvo::web_api::test
