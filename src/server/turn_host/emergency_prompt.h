#pragma once
// The emergency system prompt that the maker's cloud can publish at any time. It is fetched afresh for
// every prompt assembly; a cloud that cannot be reached only costs the section, never the turn.
#include <memory>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "common/result.h"

namespace tarvo::net {
class HttpClient;
}
namespace tarvo::llm {
class SessionKeySource;
}
namespace tarvo::auth {
class AuthManager;
}

namespace tarvo::server::turn_host {

inline constexpr const char* kClientRuntimeConfigPath = "/v1/client-runtime-config";

// GET tenant base + "/v1/client-runtime-config" with the session key, bounded by the client's ordinary
// request timeout. A non-2xx answer fails with the account API's error; a body that is not JSON with
// "Failed to parse client runtime config: ". Answers the trimmed prompt, nothing when absent or blank.
// Blocking: call it on the blocking pool.
Result<std::optional<std::string>> request_emergency_system_prompt(const net::HttpClient& client,
                                                                   const std::string& tenant_base,
                                                                   const std::string& session_key);

// The session key, the request, and the logged warning on any failure; never fails. The key comes from
// `keys` (the turn's account's) when given, else from `auth`; `auth` gives the request's client.
async::Task<std::optional<std::string>> fetch_emergency_system_prompt(std::shared_ptr<auth::AuthManager> auth,
                                                                      bool beta_build,
                                                                      std::shared_ptr<llm::SessionKeySource> keys = nullptr);

// The section the prompt ends with, or nothing without a prompt.
std::string emergency_prompt_block(const std::string& prompt);

}  // namespace tarvo::server::turn_host
