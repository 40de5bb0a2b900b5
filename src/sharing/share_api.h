#pragma once
// The cloud's conversation-share API on the tenant base: the share records, stopping a share, removing a
// record, the tenant's share limits and the cancellation of an in-flight share request. Every call takes a
// fresh traced client with the session key as bearer token; failures read as the user sees them.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "net/http_client.h"
#include "sharing/share_records.h"

namespace tarvo::auth {
class AuthManager;
}

namespace tarvo::sharing {

inline constexpr std::chrono::seconds kShareCallTimeout{20};
inline constexpr std::chrono::seconds kShareCapabilitiesTimeout{15};
inline constexpr std::chrono::seconds kShareRequestCancelTimeout{5};
inline constexpr int kShareRequestCancelAttempts = 3;

// The time limits of the publication's calls (tests shorten them; the service's wire is unchanged).
struct ShareCallLimits {
  std::chrono::milliseconds init{std::chrono::seconds(30)};
  std::chrono::milliseconds publish{std::chrono::seconds(120)};
  std::chrono::milliseconds cleanup{std::chrono::seconds(5)};
};

struct ShareApiClient {
  std::string base;         // the tenant base, no trailing "/"
  std::string session_key;  // the bearer token
  net::HttpClient client;   // traced
  ShareCallLimits limits{};
};

// The tenant base of the cloud endpoints, the session key and a fresh traced client; fails with the
// session error's text ("未登录" without an account).
async::Task<Result<ShareApiClient>> share_api_client(std::shared_ptr<auth::AuthManager> auth);

// GET /v1/conversation-shares (with "clientConversationId" when `filter` is not blank, sent untrimmed);
// the body unwrapped from "data", then "items", read as share records in the cloud's order.
async::Task<Result<std::vector<ConversationShareItem>>> list_shares(ShareApiClient api,
                                                                    std::optional<std::string> filter);
// DELETE /v1/conversation-shares/{id}; 2xx and 404 are done. "分享 ID 无效" before anything is sent.
async::Task<Status> stop_share(ShareApiClient api, std::string share_id);
// DELETE /v1/conversation-shares/{id}/record; only 2xx is done. "分享 ID 无效" before anything is sent.
async::Task<Status> remove_share_record(ShareApiClient api, std::string share_id);
// Sharing off, 200 MiB in all, 100 MiB a file, 100 files: what a service without sharing (404) has.
ConversationShareCapabilities share_capabilities_fallback();
// GET /v1/conversation-shares/capabilities, the record in the answer's "data"; a 404 is the fallback.
async::Task<Result<ConversationShareCapabilities>> fetch_share_capabilities(ShareApiClient api);

// Waits between two attempts of the request cancellation (the real one sleeps).
using ShareRetrySleep = std::function<async::Task<void>(std::chrono::milliseconds)>;
ShareRetrySleep real_share_retry_sleep();
// DELETE /v1/conversation-shares/requests/{id}: up to three attempts of 5 s each, waiting 150 ms x the
// attempts made so far after a failed one; the last failure text, else "撤销分享请求失败".
async::Task<Status> cancel_remote_share_request(ShareApiClient api, std::string request_id,
                                                ShareRetrySleep sleep);

// application/x-www-form-urlencoded text of one value ("+" for a blank).
std::string form_encode(std::string_view value);

}  // namespace tarvo::sharing
