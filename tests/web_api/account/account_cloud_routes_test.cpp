// The account routes that ask the cloud for the front end, against the loopback account API: the model
// list with its one renewal after a 401, and the verification codes (method and identifier checks, the
// trimmed identifier sent without credentials, the service's refusal as its user message).
#include "web_api/account/account_cloud_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web_api/cloud/cloud_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

using json = nlohmann::json;
using tarvo::test::AccountEndpoint;

// Signed in, though the route needs no account: it sends no credential either way.
class VerificationCodeRoute : public CloudRoutes {
 protected:
  // The method goes into the path unescaped, so a row can carry a percent escape such as %20phone
  // and the route is the one to decode it.
  net::HttpResponse code(const std::string& method, const json& body) {
    return send(net::HttpMethod::post, "/account/verification-codes/" + method, body.dump());
  }
};

TEST_F(VerificationCodeRoute, MethodIsJudgedFirstThenTheIdentifier) {
  struct Row {
    const char* method;
    const char* identifier;
    const char* answer;
  };
  // The first and third rows show that case and a leading space both make a method invalid. The
  // sms row also has an empty identifier yet gets the method's error, which fixes the order of the
  // two checks. The last two identifiers are blank rather than empty, so they must be trimmed
  // before they are judged.
  const Row rows[] = {
      {"Phone", "13800000000", R"({"error":"验证码发送方式无效"})"},
      {"sms", "", R"({"error":"验证码发送方式无效"})"},
      {"%20phone", "13800000000", R"({"error":"验证码发送方式无效"})"},
      {"phone", " \t ", R"({"error":"请输入手机号"})"},
      {"email", "  ", R"({"error":"请输入邮箱"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    auto r = code(row.method, {{"identifier", row.identifier}});
    EXPECT_EQ(r.status(), 422);
    EXPECT_EQ(r.text(), row.answer);
  }
  // Read after the whole loop: a cloud call made by any one of the rows would show up here.
  EXPECT_EQ(cloud_->account().count(AccountEndpoint::SendCode), 0u);
  EXPECT_EQ(cloud_->account().count(AccountEndpoint::SendEmailCode), 0u);
  EXPECT_EQ(code("email", json::object()).status(), 422);  // no identifier: the body reader refuses
}

TEST_F(VerificationCodeRoute, SendsTheTrimmedIdentifierWithoutCredentials) {
  struct Row {
    const char* method;
    AccountEndpoint endpoint;
    json sent;
  };
  const Row rows[] = {
      {"phone", AccountEndpoint::SendCode, {{"phone", "13800000000"}}},
      {"email", AccountEndpoint::SendEmailCode, {{"email", "a@b.example"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    // Each sent object has a single key, so its first value is the clean identifier. The request
    // pads it with a space and a tab and adds an unrelated key; comparing the whole forwarded body
    // below shows that neither gets through.
    const std::string value = row.sent.begin().value();
    auto r = code(row.method, {{"identifier", " " + value + "\t"}, {"other", 1}});
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.text(), "null");
    auto calls = cloud_->account().calls(row.endpoint);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(json::parse(calls[0].request.body), row.sent);
    EXPECT_TRUE(calls[0].request.header("Authorization").empty());
  }
}

TEST_F(VerificationCodeRoute, RefusalAnswersItsUserMessage) {
  // The queued body is an empty object, so the sentence can only come from the status. The route
  // also answers 422 instead of passing the 429 on.
  cloud_->account().queue_path_answer("POST", "/api/auth/send-code", 429, "{}");
  auto r = code("phone", {{"identifier", "13800000000"}});
  EXPECT_EQ(r.status(), 422);
  EXPECT_EQ(r.text(), R"({"error":"请求过于频繁，请稍后再试"})");
}

class AccountModelsRoute : public CloudRoutes {};

TEST_F(AccountModelsRoute, OneRenewalAfterA401) {
  cloud_->account().set_models(
      json::array({{{"id", "default-chat"}}, {{"id", "deep"}, {"intent", "reasoning"}}}));
  // Counts below are relative to this one, so calls made during set-up do not matter.
  const auto before = cloud_->account().count(AccountEndpoint::Models);
  const char* refused = R"({"error":{"type":"authentication_error","message":"Invalid token"}})";
  cloud_->account().queue_path_answer("GET", "/tarvo/v2/ai/models", 401, refused);
  auto r = send(net::HttpMethod::get, "/account/models");
  ASSERT_EQ(r.status(), 200) << r.text();
  EXPECT_EQ(
      json::parse(r.text()),
      json::parse(
          R"([{"id":"default-chat","modelType":"chat","name":"默认对话"},{"id":"deep","modelType":"reasoner","name":"deep"}])"));
  // Two calls: the refused one and its repeat after the renewal.
  EXPECT_EQ(cloud_->account().count(AccountEndpoint::Models), before + 2);

  // Both the call and its repeat are refused now. A second renewal would lead to a third call,
  // which would find no queued refusal; the count of before + 4 shows there was none.
  cloud_->account().queue_path_answer("GET", "/tarvo/v2/ai/models", 401, refused, 2);
  auto twice = send(net::HttpMethod::get, "/account/models");
  EXPECT_EQ(twice.status(), 422);
  EXPECT_EQ(cloud_->account().count(AccountEndpoint::Models), before + 4);

  // Only a 401 leads to a repeat here: the 500 costs one call, from before + 4 to before + 5.
  cloud_->account().queue_path_answer("GET", "/tarvo/v2/ai/models", 500, "{}");
  EXPECT_EQ(send(net::HttpMethod::get, "/account/models").status(), 422);
  EXPECT_EQ(cloud_->account().count(AccountEndpoint::Models), before + 5);
}

}  // namespace
}  // namespace tarvo::web_api::test
