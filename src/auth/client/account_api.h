#pragma once
// Requests of the account service that keep a signed-in user working: the session key, the token refresh
// and the profile. Each resolves the base URLs afresh, sends one request on the given client (the auth
// manager's, with its time-outs and trace headers) and keeps nothing.
#include <optional>
#include <string>
#include <utility>

#include "auth/client/account_records.h"
#include "auth/client/auth_error.h"
#include "common/async/task.h"

namespace tarvo::net {
class HttpClient;
}

namespace tarvo::auth {

// POST /auth/session-keys with the access token as bearer; body {"device_id": id} only for a non-empty id.
async::Task<AuthResult<SessionKeyResponse>> create_session_key(net::HttpClient client,
                                                               std::optional<std::string> device_id,
                                                               std::string access_token);

// Now plus ttl_seconds when that is above zero, else expires_at. A lifetime that would pass the end of the
// representable range counts as absent.
UtcTime session_key_expiry(const SessionKeyResponse& response);
UtcTime session_key_expiry(const SessionKeyResponse& response, UtcTime now);

// POST /auth/refresh with {"refresh_token": token}, no credential.
async::Task<AuthResult<AuthResponse>> refresh_token(net::HttpClient client, std::string token);

// GET /v1/profile with the credential as bearer: the user and the tenant of the answer.
async::Task<AuthResult<std::pair<AuthUserInfo, AuthTenantInfo>>> get_profile(net::HttpClient client,
                                                                             std::string credential);

}  // namespace tarvo::auth
