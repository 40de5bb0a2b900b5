#pragma once
// The gateway's session keys from the signed-in account's AuthManager.
#include <memory>

#include "llm/gateway.h"

namespace tarvo::auth {
class AuthManager;
}

namespace tarvo::llm {

std::shared_ptr<SessionKeySource> auth_session_keys(std::shared_ptr<auth::AuthManager> manager);

}  // namespace tarvo::llm
