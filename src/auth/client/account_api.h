#pragma once
// Requests of the account service that keep a signed-in user working: the session key, the token refresh
// and the profile. Each resolves the base URLs afresh, sends one request on the given client (the auth
// manager's, with its time-outs and trace headers) and keeps nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/client/account_records.h"
#include "auth/client/auth_error.h"
#include "common/async/task_fwd.h"

namespace tarvo::net {
class HttpClient;
struct HttpRequest;
struct HttpResponse;
}  // namespace tarvo::net

namespace tarvo::auth::client {

// The tenant base URL, resolved now, followed by `path` as plain text.
std::string account_service_url(std::string_view path);
// Sends one account request: a transport failure or a refusal (mapped by auth_api_error_from_response)
// fails, a 2xx answer is handed back unread.
async::Task<AuthResult<net::HttpResponse>> send_account_request(net::HttpClient client,
                                                                net::HttpRequest request);

// POST /auth/session-keys with the access token as bearer; body {"device_id": id} only for a non-empty id.
async::Task<AuthResult<SessionKeyResponse>> create_session_key(net::HttpClient client,
                                                               std::optional<std::string> device_id,
                                                               std::string access_token);

// Now plus ttl_seconds when that is above zero, else expires_at. A lifetime that would pass the end of the
// representable range counts as absent.
UtcTime session_key_expiry(const SessionKeyResponse& response);
UtcTime session_key_expiry(const SessionKeyResponse& response, UtcTime now);
// The same, but none when now plus a positive ttl_seconds passes the end of the representable range.
std::optional<UtcTime> checked_session_key_expiry(const SessionKeyResponse& response, UtcTime now);

// POST /auth/refresh with {"refresh_token": token}, no credential.
async::Task<AuthResult<AuthResponse>> refresh_token(net::HttpClient client, std::string token);

// GET /v1/profile with the credential as bearer: the user and the tenant of the answer.
async::Task<AuthResult<std::pair<AuthUserInfo, AuthTenantInfo>>> get_profile(net::HttpClient client,
                                                                             std::string credential);

// POST /auth/login with {"username", "password"}, no credential. An unreadable 2xx answer fails with
// "服务器响应格式异常: " and the reader's text.
async::Task<AuthResult<AuthResponse>> login(net::HttpClient client, std::string username, std::string password);

// POST /auth/logout with the access token as bearer and no body; the outcome is of no interest to anyone.
async::Task<void> logout(net::HttpClient client, std::string access_token);

// GET /tarvo/v2/ai/models with the session key as bearer: the answer's `data` entries that carry an id,
// in order (a `data` that is not an array is the empty list).
async::Task<AuthResult<std::vector<AvailableModel>>> list_models(net::HttpClient client, std::string session_key);
// The entries of a model-list answer, as list_models keeps them.
std::vector<AvailableModel> available_models_from_json(const nlohmann::json& answer);

// PATCH /v1/profile with {"name"} and the session key as bearer: the user and tenant of the answer
// ("Failed to parse updated user profile: " / "Failed to parse updated tenant profile: " otherwise).
async::Task<AuthResult<std::pair<AuthUserInfo, AuthTenantInfo>>> update_profile(net::HttpClient client,
                                                                                std::string session_key,
                                                                                std::string name);

// POST /v1/billing/recharge-orders/<order_id>/acknowledge with the session key as bearer and no body; any
// 2xx answer is success and its body is not read.
async::Task<AuthResult<void>> acknowledge_recharge_order(net::HttpClient client, std::string session_key,
                                                         std::uint64_t order_id);

}  // namespace tarvo::auth::client
