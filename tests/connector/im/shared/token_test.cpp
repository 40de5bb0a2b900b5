// The app access-token cache against the loopback DingTalk open platform: fresh tokens are reused and
// nearly expired ones fetched anew (the 300-second margin is strict), concurrent callers share one fetch,
// and a failed fetch keeps the old token without handing it out.
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "connector/im/dingtalk/reply_test_support.h"
#include "connector/im/dingtalk/token.h"
#include "connector/im/shared/token.h"
#include "support/wait.h"

namespace tarvo::connector::im_test {
namespace {

using namespace std::chrono_literals;

using AccessTokenCache = DingtalkReplyTest;

// A cache of the test's app whose fetch is the DingTalk token request, on the test's clock.
std::shared_ptr<im::shared::TokenCache> fixture_cache(const std::string& key, const std::string& secret,
                                              async::Clock& clock) {
  im::dingtalk::DingtalkTokenSource source{key, secret, net::HttpClient()};
  auto fetch = [source]() -> async::Task<Result<im::shared::FetchedToken>> {
    auto got = co_await im::dingtalk::fetch_dingtalk_access_token(source);
    if (!got) co_return fail(got.error());
    co_return im::shared::FetchedToken{got->token, got->lifetime_seconds};
  };
  return std::make_shared<im::shared::TokenCache>(std::move(fetch), clock);
}

TEST_F(AccessTokenCache, RemainingLifeAgainstTheMargin) {
  struct Case {
    const char* what;
    std::uint64_t lifetime;
    std::chrono::seconds later;
    std::size_t fetches;  // after the second call
  };
  const Case cases[] = {
      {"301 s left is handed out", 601, 300s, 1},
      {"exactly 300 s left is refreshed", 600, 300s, 2},
      {"a lifetime of 0 is used once", 0, 0s, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = api.token_requests();
    api.set_token_lifetime(c.lifetime);
    auto cache = fixture_cache(app_key, app_secret, *clock);
    auto first = run(im::shared::get_or_refresh_token(cache));
    ASSERT_TRUE(first) << first.error().full_text();
    clock->advance(c.later);
    auto second = run(im::shared::get_or_refresh_token(cache));
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_EQ(api.token_requests() - before, c.fetches);
    EXPECT_EQ(*second == *first, c.fetches == 1);
  }
}

TEST_F(AccessTokenCache, ConcurrentCallersShareOneFetch) {
  auto cache = fixture_cache(app_key, app_secret, *clock);
  api.hold("POST", "/v1.0/oauth2/accessToken");
  auto first = std::make_shared<std::optional<Result<std::string>>>();
  auto second = std::make_shared<std::optional<Result<std::string>>>();
  auto a = async::spawn(runtime_.executor(), [cache, first]() -> async::Task<void> {
    *first = co_await im::shared::get_or_refresh_token(cache);
  });
  ASSERT_TRUE(api.wait_held(1));
  auto b = async::spawn(runtime_.executor(), [cache, second]() -> async::Task<void> {
    *second = co_await im::shared::get_or_refresh_token(cache);
  });
  ASSERT_TRUE(test::wait_until([&] { return cache->mutex.waiting() == 1; })) << "the second caller waits";
  api.release();
  ASSERT_TRUE(run(a.join()));
  ASSERT_TRUE(run(b.join()));
  ASSERT_TRUE(*first && **first);
  ASSERT_TRUE(*second && **second);
  EXPECT_EQ(***first, ***second);
  EXPECT_EQ(api.token_requests(), 1u);
}

TEST_F(AccessTokenCache, FailedFetchKeepsTheOldTokenButDoesNotHandItOut) {
  api.set_token_lifetime(600);
  auto cache = fixture_cache(app_key, app_secret, *clock);
  auto first = run(im::shared::get_or_refresh_token(cache));
  ASSERT_TRUE(first);
  clock->advance(400s);
  api.set_token_failure(500, "boom");
  auto failed = run(im::shared::get_or_refresh_token(cache));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full_text(), "DingTalk token request failed: 500 Internal Server Error boom");
  ASSERT_TRUE(cache->state);
  EXPECT_EQ(cache->state->token, *first);
  api.set_token_failure(0);
  auto again = run(im::shared::get_or_refresh_token(cache));
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *first);
  EXPECT_EQ(api.token_requests(), 3u);
}

}  // namespace
}  // namespace tarvo::connector::im_test
