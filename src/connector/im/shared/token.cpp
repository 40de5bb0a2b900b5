/*
 * Serves a fresh cached token after a short hold of the async mutex; otherwise it takes the lock
 * again and fetches a new one under it.
 */
#include "connector/im/shared/token.h"

#include <utility>

#include "common/async/task.h"

namespace tarvo::connector::im::shared {

namespace {

bool fresh_at(const std::optional<CachedToken>& cached, async::Clock::MonoTime now) {
  // With the margin of 300 seconds, a token with 301 seconds left is fresh and one with 300 is
  // not.
  return cached && now + kTokenRefreshMargin < cached->expires_at;
}

}  // namespace

async::Task<Result<std::string>> get_or_refresh_token(std::shared_ptr<TokenCache> cache) {
  {
    const auto t0 = cache->clock->now();
    auto guard = co_await cache->mutex.lock();
    if (fresh_at(cache->state, t0)) co_return cache->state->token;
  }
  // The second hold lasts across the fetch, so callers arriving meanwhile wait for its token.
  auto guard = co_await cache->mutex.lock();
  // Checked again, because another caller may have stored a new token while this one waited for
  // the lock.
  if (fresh_at(cache->state, cache->clock->now())) co_return cache->state->token;
  auto fetched = co_await cache->fetch();
  if (!fetched) co_return fail(fetched.error());
  const auto expires_at = cache->clock->now() + std::chrono::seconds(fetched->lifetime_seconds);
  cache->state = CachedToken{fetched->token, expires_at};
  co_return std::move(fetched->token);
}

}  // namespace tarvo::connector::im::shared
