#pragma once
// The gateway's session keys from the signed-in account's AuthManager.
#include <cstdint>
#include <memory>
#include <optional>

#include "common/cancel_token.h"

#include "llm/gateway.h"

namespace tarvo::auth {
class AuthManager;
}

namespace tarvo::llm {

std::shared_ptr<SessionKeySource> auth_session_keys(std::shared_ptr<auth::AuthManager> manager);

// The failure of a key asked for an account that is no longer the one signed in.
inline constexpr const char* kOwnerSignedOutText = "未登录：此对话所属的账号已退出登录";

// The keys of one account only: work begun for it (a turn and its side calls: title, summary, compaction)
// gets a key while that account's login is held and fails with kOwnerSignedOutText once another account,
// or nobody, is signed in, so that nothing it sends goes out under (or is billed to) the next account.
// `leaving`, when given, is the account's leaving as the work took it: once cancelled no key is given, also
// when the same account has signed in again since (that is a new session, not the work's).
std::shared_ptr<SessionKeySource> account_session_keys(std::shared_ptr<auth::AuthManager> manager,
                                                       std::int64_t tenant_id, std::int64_t user_id,
                                                       std::optional<CancelToken> leaving = std::nullopt);

}  // namespace tarvo::llm
