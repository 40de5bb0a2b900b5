#pragma once
// Remote access settings as given (public origin, pairing token, require-access flag), checked and
// normalised once, before a server uses them.
#include <string>
#include <string_view>

#include "common/result.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

// The validated form: the public origin normalised ("https://host" or "https://host:port", port 443
// dropped), the host as a Host header names it, the token as given and the require-access flag.
using RemoteAccessConfig = RemoteAccessState;

// The first three checks below alone: the normalised origin and host, no token, not protected.
Result<RemoteAccessConfig> validate_remote_access_origin(std::string_view public_origin);

// Checks in this order, the first failure winning: the origin parses as an absolute URL; it is an https
// origin with a host and nothing more (no path but "/", no query, fragment or user info); its host is no
// loopback name (127.0.0.1, localhost, ::1); the token has at least 20 characters once trimmed of white
// space. The error texts never contain the token.
Result<RemoteAccessConfig> validate_remote_access_config(std::string_view public_origin,
                                                         std::string_view pairing_token, bool require_access);

}  // namespace tarvo::web_api
