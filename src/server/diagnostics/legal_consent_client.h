#pragma once
// The client of the cloud's legal-requirements API (pending requirements, one requirement's state, a
// decision), for the signed-in account: the bearer key and device headers, one repeat after a refused key,
// and the account checked again before the key, after it and with the answer in hand, so a sign-out or an
// account switch never sends the old account's key nor hands back its answer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "net/http_message.h"
#include "server/cloud_storage/cloud_storage_client.h"

namespace tarvo::auth {
class AuthManager;
}

namespace tarvo::server::diagnostics {

inline constexpr std::string_view kLegalApiRoot = "/v1/legal/requirements";
inline constexpr std::string_view kLegalInvalidPathText = "协议状态请求路径无效";
inline constexpr std::string_view kLegalAccountChangedText = "账号已切换，已取消旧账号的协议状态请求";
inline constexpr std::string_view kLegalFallbackErrorText = "协议状态请求失败";

struct LegalRequestTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{30'000};
};

// The path under "/v1/legal/requirements/", or kLegalInvalidPathText.
Result<std::string> normalize_legal_path(std::string_view path);

// One request; the answer's value ("data" unwrapped; a body that is not JSON is null) or the failure:
// "未登录", the path or account texts above, the session key's failure, a transport failure, or the service's
// error (its GatewayHttpError). `owner` (tenant id, user id) is the account the work was begun for (none:
// the one signed in now); its keys are the only ones the request is sent under.
async::Task<cloud_storage::CloudResult<nlohmann::json>> legal_consent_request(
    std::shared_ptr<auth::AuthManager> auth, net::HttpMethod method, std::string path,
    std::optional<nlohmann::json> body, LegalRequestTimeouts limits = {},
    std::optional<std::pair<std::int64_t, std::int64_t>> owner = std::nullopt);

}  // namespace tarvo::server::diagnostics
