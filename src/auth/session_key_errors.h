#pragma once
// How callers of the session key read a failure: whether a gateway or cloud request was refused for its
// session key, and the text shown to the user when get_session_key fails.
#include <string>

#include "common/result.h"

namespace tarvo::auth {

// A 401 (status after "error (", or "401 unauthorized", or "(401)") together with a word about the key or
// the authorisation ("authentication_error", "auth_error", "session key", "invalid session",
// "authorization"). Only the error's own message is looked at, not its causes.
bool is_session_key_auth_error(const Error& error);

// The message unchanged when it already says the login expired ("登录已过期") or is missing ("未登录"),
// else "登录状态异常：" followed by it.
std::string auth_error_message(const Error& error);

}  // namespace tarvo::auth
