#pragma once
// One app access token per app, handed out while it has more than five minutes to live and fetched anew
// shortly before it runs out. The cache rule (`get_or_refresh_token`) is shared by DingTalk, whose caches
// live in a process-wide registry (dingtalk/token.h), and Feishu, whose cache sits in the app's token
// manager. Concurrent callers of one app cause one fetch: the state lock is held across it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/async/async_mutex.h"
#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "common/result.h"

namespace tarvo::connector::im::shared {

// A token whose remaining life is this or less counts as expired.
inline constexpr std::chrono::seconds kTokenRefreshMargin{300};

struct CachedToken {
  std::string token;
  async::Clock::MonoTime expires_at;
};

// What a fetch gives: the token and its lifetime in whole seconds.
struct FetchedToken {
  std::string token;
  std::uint64_t lifetime_seconds = 0;
};
using TokenFetch = std::function<async::Task<Result<FetchedToken>>()>;

// One app's cache: empty until the first successful fetch, never cleared.
struct TokenCache {
  TokenCache(TokenFetch fetch, async::Clock& clock = async::system_clock())
      : fetch(std::move(fetch)), clock(&clock) {}
  async::AsyncMutex mutex;
  std::optional<CachedToken> state;  // guarded by `mutex`
  TokenFetch fetch;                  // the app's source: credentials and an HTTP client
  async::Clock* clock;
};

// The cached token, or the fetch's result (stored on success; a failure leaves the cache as it was).
async::Task<Result<std::string>> get_or_refresh_token(std::shared_ptr<TokenCache> cache);

}  // namespace tarvo::connector::im::shared
