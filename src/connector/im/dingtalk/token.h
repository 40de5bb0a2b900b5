#pragma once
// The DingTalk open API's base address and its app access token: the request that obtains a new token for
// an app, the header that carries it, and the process's caches of tokens, one per app, kept on the IM
// core's token rule (shared/token.h) in a process-wide registry keyed "<client id>::<client secret>".
//
//   auto token = co_await get_dingtalk_access_token(override_slot, client_id, client_secret);
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/async/async_mutex.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "connector/im/shared/token.h"
#include "net/http_client.h"
#include "net/http_message.h"

namespace tarvo::connector::im::dingtalk {

inline constexpr const char* kDingtalkDefaultApiBaseUrl = "https://api.dingtalk.com";
inline constexpr const char* kDingtalkTokenHeader = "x-acs-dingtalk-access-token";

// The open API's origin without a trailing slash: the one set by set_dingtalk_api_base_url, else
// TARVO_DINGTALK_API_BASE_URL, else the public origin.
std::string dingtalk_api_base_url();
// Sets the origin for the rest of the process (empty: back to the environment's or the default).
void set_dingtalk_api_base_url(std::string base);

// What a fetch needs for one app; the client is made with the entry and reused by every refresh.
struct DingtalkTokenSource {
  std::string app_key;
  std::string app_secret;
  net::HttpClient http;
};

struct DingtalkAccessToken {
  std::string token;
  std::uint64_t lifetime_seconds = 0;
};

// POST /v1.0/oauth2/accessToken with {"appKey","appSecret"}; no retry, no state.
async::Task<Result<DingtalkAccessToken>> fetch_dingtalk_access_token(DingtalkTokenSource source);

net::HttpRequest& with_dingtalk_token_header(net::HttpRequest& request, const std::string& token);

// A token the holder puts in place of the cache's (used as is, without an expiry check).
struct TokenOverride {
  async::AsyncMutex mutex;
  std::optional<std::string> token;  // guarded by `mutex`
};
using TokenOverrideSlot = std::shared_ptr<TokenOverride>;

// The override's token when it holds one, else the app's cached DingTalk token.
async::Task<Result<std::string>> get_dingtalk_access_token(TokenOverrideSlot override_slot,
                                                           std::string client_id, std::string client_secret);

// The process's DingTalk cache of one app (created on first use, kept until the process ends).
async::Task<std::shared_ptr<shared::TokenCache>> dingtalk_token_cache(std::string client_id,
                                                                      std::string client_secret);

}  // namespace tarvo::connector::im::dingtalk
