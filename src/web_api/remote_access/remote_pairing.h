#pragma once
// Pairing a browser that comes through the public tunnel: POST checks the pairing token under a
// per-client attempt limit and gives a 12-hour session cookie, GET tells whether remote access is live
// and the caller paired, DELETE forgets the caller's session and clears its cookie.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/async/task_fwd.h"
#include "net/http_headers.h"
#include "net/http_server.h"
#include "web_api/remote_access/remote_access_gate.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

inline constexpr std::chrono::seconds kPairingWindow{300};
inline constexpr std::uint8_t kPairingFailureLimit = 5;

// The first "cf-connecting-ip", else the first "x-forwarded-for": visible ASCII, the part before the first
// "," trimmed, 1 to 64 bytes; "unknown" otherwise.
std::string pairing_client_key(const net::HttpHeaders& headers);

// Both trimmed of white space, same length and every byte equal, compared without an early exit.
bool pairing_tokens_match(std::string_view submitted, std::string_view stored);

// Two random version-4 UUIDs as 64 lower-case hexadecimal digits.
std::string new_remote_session_id();

// The Set-Cookie values of a new session and of the clearing answer.
std::string remote_session_set_cookie(const std::string& session_id);
std::string remote_session_clear_cookie();

// The limiter: whether the client is locked out (an expired window is removed), and the recording of a
// failure or a success.
bool pairing_attempts_locked(WebServerState& state, const std::string& key, SteadyInstant now);
void record_pairing_failure(WebServerState& state, const std::string& key, SteadyInstant now);
void record_pairing_success(WebServerState& state, const std::string& key);

// Adds a session created at `now`, removing every entry 43,200 seconds old or older.
void store_remote_session(WebServerState& state, const std::string& session_id, SteadyInstant now);

RouteHandler post_remote_session;
RouteHandler get_remote_session;
RouteHandler delete_remote_session;

}  // namespace tarvo::web_api
