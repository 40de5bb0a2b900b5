// An expired login shows as such at the first call that meets it: a turn whose key the gateway refuses,
// and whose renewal finds the login over, fails with the expiry's own text (which the page turns into the
// sign-in), and the account service's wait on a 429 reaches the caller though it comes only as a header.
#include <gtest/gtest.h>

#include "auth/client/billing_api.h"
#include "common/async/block_on.h"
#include "llm/gateway_auth.h"
#include "llm/gateway_test_support.h"

namespace tarvo::llm_test {
namespace {

using namespace tarvo::llm;
using namespace std::chrono_literals;
using test::AccountEndpoint;
using test::AccountMode;

class SessionExpiryShown : public LlmGateway {};

TEST_F(SessionExpiryShown, ARefusedKeyWhoseLoginHasEndedFailsTheTurnWithTheExpiry) {
  sign_in();
  h_->cloud().set_gateway_mode(test::GatewayMode::Unauthorized401);
  // The login itself is refused: no new key, no renewed access token.
  h_->cloud().account().set_mode(AccountEndpoint::SessionKeys, AccountMode::Reject401);
  h_->cloud().account().set_mode(AccountEndpoint::Refresh, AccountMode::Reject401);
  std::vector<std::string> told;
  h_->run(manager_->add_revoked_handler([&told](std::string message) -> async::Task<void> {
    told.push_back(std::move(message));
    co_return;
  }));
  auto r = stream({ChatMessage::make("user", "hi")}, std::string("conv-k"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("登录已过期"), std::string::npos) << r.error().message();
  // One refused call, no second one under a key that cannot be had; every page is told.
  EXPECT_EQ(h_->cloud().gateway_requests().size(), 1u);
  EXPECT_EQ(told, (std::vector<std::string>{"登录已过期，请重新登录"}));
}

TEST_F(SessionExpiryShown, TheServicesRetryAfterHeaderReachesTheCaller) {
  struct Case {
    const char* what;
    const char* body;
    const char* header;
    std::optional<std::uint64_t> wait;
  };
  const Case cases[] = {
      {"the header alone", R"({"error":{"type":"rate_limited","message":"slow down"}})", "17", 17},
      {"the body's own wait first", R"({"error":{"type":"rate_limited","message":"x","retry_after_seconds":5}})",
       "17", 5},
      {"a header that is not seconds", R"({"error":{"type":"rate_limited","message":"x"}})", "soon", std::nullopt},
  };
  make_manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    net::HttpHeaders headers;
    headers.set("Retry-After", c.header);
    h_->cloud().account().queue_path_answer("GET", "/v1/billing/summary", 429, c.body, 1, {}, headers);
    auto summary = h_->run(auth::client::get_billing_summary(manager_->http_client(), "sk-any"));
    ASSERT_FALSE(summary);
    ASSERT_TRUE(summary.error().api());
    EXPECT_EQ(summary.error().api()->status, 429);
    EXPECT_EQ(summary.error().api()->retry_after_seconds, c.wait);
  }
}

}  // namespace
}  // namespace tarvo::llm_test
