// The streamed call with the signed-in account's session key: one renewal after the gateway refuses it.
#include "llm/gateway_auth.h"

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "llm/gateway_test_support.h"

namespace tarvo::llm_test {
namespace {

using namespace tarvo::llm;
using namespace std::chrono_literals;
using tarvo::llm::testing::AppLog;
using test::AccountEndpoint;

TEST_F(LlmGateway, RefusedSessionKeyIsRenewedOnceAndTheCallRepeated) {
  sign_in();
  h_->cloud().set_session_key("sk-f2");  // the gateway has revoked sk-f1
  const std::size_t creations = key_creations();
  AppLog log;
  auto r = stream({ChatMessage::make("user", "hi")}, std::string("conv-k"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(h_->drain(*r->events), (std::vector<std::string>{"Hello", " world"}));

  EXPECT_EQ(h_->cloud().gateway_requests().size(), 2u);
  EXPECT_EQ(key_creations() - creations, 1u);
  EXPECT_EQ(h_->cloud().gateway_requests()[0].header("Authorization"), "Bearer sk-f1");
  EXPECT_EQ(h_->cloud().gateway_requests()[1].header("Authorization"), "Bearer sk-f2");
  EXPECT_EQ(
      log.lines_with("[stream_message] cloud gateway returned 401 Session key revoked \xE2\x80\x94 forcing "
                     "session refresh")
          .size(),
      1u);
  EXPECT_EQ(log.lines_with("[stream_message] retrying with refreshed session_key (len=5)").size(), 1u);
  // The route and request lines belong to the first attempt only.
  EXPECT_EQ(log.lines_with("[llm-route]").size(), 1u);
  EXPECT_EQ(log.lines_with("dispatch_stream: provider=").size(), 1u);
}

// A key renewed a moment ago and refused as well: the cloud no longer takes the login, which is what the
// caller hears, without a third call.
TEST_F(LlmGateway, SecondRefusalEndsAsTheExpiredLoginWithoutAThirdCall) {
  sign_in();
  h_->cloud().set_gateway_mode(test::GatewayMode::Unauthorized401);
  auto r = stream({ChatMessage::make("user", "hi")}, std::string("conv-k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "登录已过期，请重新登录");
  EXPECT_EQ(h_->cloud().gateway_requests().size(), 2u);
  const auto requests = h_->cloud().gateway_requests();
  EXPECT_NE(requests[0].header("Authorization"), requests[1].header("Authorization"))
      << "the second call went with a renewed key, the throttle notwithstanding";
}

TEST_F(LlmGateway, FailedRenewalReturnsTheFirstRefusal) {
  sign_in();
  h_->cloud().set_gateway_mode(test::GatewayMode::Unauthorized401);
  h_->cloud().account().set_mode(AccountEndpoint::SessionKeys, test::AccountMode::Unavailable503);
  h_->cloud().account().set_mode(AccountEndpoint::Refresh, test::AccountMode::Unavailable503);
  AppLog log;
  auto r = stream({ChatMessage::make("user", "hi")}, std::string("conv-k"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("401"), std::string::npos) << r.error().message();
  EXPECT_EQ(h_->cloud().gateway_requests().size(), 1u);
  EXPECT_EQ(log.lines_with("[stream_message] session refresh failed after 401: ").size(), 1u);
  EXPECT_TRUE(log.lines_with("retrying with refreshed session_key").empty());
}

TEST_F(LlmGateway, NoKeyNoCall) {
  // Signed out: the manager holds no login, so nothing is sent.
  make_manager();
  auto r = stream({ChatMessage::make("user", "hi")}, std::string("conv-k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "未登录");
  std::optional<std::string> none;
  auto c = h_->run(
      complete_message({ChatMessage::make("user", "t")}, std::nullopt, h_->gateway(), settings_, none, none));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "未登录");
  EXPECT_TRUE(h_->cloud().gateway_requests().empty());
}

TEST_F(LlmGateway, WholeReplyCallsDoNotRenewARefusedKey) {
  sign_in();
  h_->cloud().set_session_key("sk-f2");
  const std::size_t creations = key_creations();
  std::optional<std::string> none;
  auto c = h_->run(
      complete_message({ChatMessage::make("user", "t")}, std::nullopt, h_->gateway(), settings_, none, none));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("401"), std::string::npos);
  EXPECT_EQ(h_->cloud().gateway_requests().size(), 1u);
  EXPECT_EQ(key_creations(), creations);
}

}  // namespace
}  // namespace tarvo::llm_test
