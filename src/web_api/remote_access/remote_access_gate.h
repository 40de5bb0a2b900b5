#pragma once
// The remote access gate: the middleware that tells requests that came through the public tunnel from
// local ones and holds the tunnelled ones to the stricter rules (an Access assertion when the public host
// is protected, a paired session for every API path but health and pairing), and the small checks on
// the live remote-access state, the forwarding headers and the session cookie that the pairing and
// channel handlers share with it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/task_fwd.h"
#include "net/http_headers.h"
#include "net/http_server.h"
#include "net/router.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

class AccessAssertionVerifier;

inline constexpr std::string_view kRemoteSessionCookie = "__Host-tarvo-remote";
inline constexpr std::chrono::seconds kRemoteSessionLifetime{43200};

using SteadyInstant = std::chrono::steady_clock::time_point;

// A "cf-connecting-ip", "cf-ray" or "cf-visitor" header is present, whatever its value.
bool has_cloudflare_headers(const net::HttpHeaders& headers);

// The first value of `name` is visible ASCII, as long as `expected` and equal to it under ASCII case folding.
bool header_equals_ignore_case(const net::HttpHeaders& headers, std::string_view name,
                               std::string_view expected);

// The request names the public origin or host, or came through Cloudflare; false without a state.
bool matches_remote_access(const net::HttpHeaders& headers, const std::optional<RemoteAccessState>& state);

// Whether the request came through the live remote-access tunnel.
bool is_remote_request(const net::HttpHeaders& headers, const WebServerState& state);

// The value of the session cookie: only the first piece with its name counts, and an empty one is none.
std::optional<std::string> remote_session_cookie(const net::HttpHeaders& headers);

// Valid while fewer than 43,200 whole seconds have passed since its creation; an expired entry is removed.
bool remote_session_is_valid(WebServerState& state, const std::string& session_id, SteadyInstant now);
bool remote_session_is_valid(WebServerState& state, const std::string& session_id);

// {"code":"REMOTE_ACCESS_DENIED","error":message} as application/json, without CORS or request-id headers.
net::ServerResponse remote_access_denied_response(std::uint16_t status, std::string_view message);

// The path the gate judges: the request path without its query, "/" when empty.
std::string gate_request_path(const net::ServerRequest& request);

// The middleware over the shared state. `assertions` verifies Access assertions for a protected public
// host; without one, every tunnelled request to a protected host is refused.
async::Task<net::ServerResponse> remote_access_guard(std::shared_ptr<WebServerState> state,
                                                     std::shared_ptr<AccessAssertionVerifier> assertions,
                                                     net::ServerRequest request, net::RouteNext next);

}  // namespace tarvo::web_api
