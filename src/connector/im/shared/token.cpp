#include "connector/im/shared/token.h"

#include <map>
#include <utility>

#include "common/async/task.h"
#include "connector/im/dingtalk/token.h"

namespace tarvo::connector::im::shared {

namespace {

bool fresh_at(const std::optional<CachedToken>& cached, async::Clock::MonoTime now) {
  return cached && now + kTokenRefreshMargin < cached->expires_at;
}

struct DingtalkTokenRegistry {
  async::AsyncMutex mutex;
  std::map<std::string, std::shared_ptr<TokenCache>> caches;  // guarded by `mutex`
};

DingtalkTokenRegistry& dingtalk_registry() {
  static auto* registry = new DingtalkTokenRegistry();  // lives until the process ends, like its tokens
  return *registry;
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
  if (fresh_at(cache->state, cache->clock->now())) co_return cache->state->token;
  auto fetched = co_await cache->fetch();
  if (!fetched) co_return fail(fetched.error());
  const auto expires_at = cache->clock->now() + std::chrono::seconds(fetched->lifetime_seconds);
  cache->state = CachedToken{fetched->token, expires_at};
  co_return std::move(fetched->token);
}

async::Task<std::shared_ptr<TokenCache>> dingtalk_token_cache(std::string client_id,
                                                              std::string client_secret) {
  auto& registry = dingtalk_registry();
  const std::string key = client_id + "::" + client_secret;
  auto guard = co_await registry.mutex.lock();
  auto& entry = registry.caches[key];
  if (!entry) {
    dingtalk::DingtalkTokenSource source{client_id, client_secret, net::HttpClient()};
    auto fetch = [source = std::move(source)]() -> async::Task<Result<FetchedToken>> {
      auto got = co_await dingtalk::fetch_dingtalk_access_token(source);
      if (!got) co_return fail(got.error());
      co_return FetchedToken{std::move(got->token), got->lifetime_seconds};
    };
    entry = std::make_shared<TokenCache>(std::move(fetch));
  }
  co_return entry;
}

async::Task<Result<std::string>> get_dingtalk_access_token(TokenOverrideSlot override_slot,
                                                           std::string client_id, std::string client_secret) {
  if (override_slot) {
    auto guard = co_await override_slot->mutex.lock();
    if (override_slot->token) co_return *override_slot->token;
  }
  auto cache = co_await dingtalk_token_cache(std::move(client_id), std::move(client_secret));
  co_return co_await get_or_refresh_token(std::move(cache));
}

}  // namespace tarvo::connector::im::shared
