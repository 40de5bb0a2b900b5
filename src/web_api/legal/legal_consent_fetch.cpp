/*
 * Builds the paths of the legal-requirement reads and performs the GET for the signed-in user.
 * fetch_legal_consent captures the user scope, sends the request and compares the scope again
 * before handing the answer over.
 */
#include "web_api/legal/legal_consent_fetch.h"

#include "common/async/task.h"
#include "common/path_text.h"
#include "server/diagnostics/legal_consent_client.h"
#include "web_api/api_core.h"
#include "web_api/cloud/cloud_storage_ops.h"

namespace tarvo::web_api {

// Surface "main" and locale "zh-CN" give "pending?surface=main&locale=zh-CN".
std::string legal_pending_path(std::string_view surface, std::string_view locale) {
  return "pending?surface=" + percent_encode_segment(surface) + "&locale=" + percent_encode_segment(locale);
}

std::string legal_status_path(std::string_view requirement_key, std::string_view locale) {
  return percent_encode_segment(requirement_key) + "/status?locale=" + percent_encode_segment(locale);
}

async::Task<ApiResult<nlohmann::json>> fetch_legal_consent(std::shared_ptr<WebApiState> state,
                                                           std::string path) {
  // Taken before the request, because the later check needs the key and generation that were
  // current when it was sent; without a user nothing is sent.
  auto user = require_current_user_key(state);
  if (!user) co_return tl::unexpected(user.error());
  auto value = co_await server::diagnostics::legal_consent_request(
      core(*state).boot.auth, net::HttpMethod::get, std::move(path), std::nullopt);
  if (!value) co_return tl::unexpected(api_error_from_cloud_http(value.error()));
  // The scope captured before the call must still be the active one, else the answer is another account's.
  if (auto same = ensure_cloud_account_current(*user->storage, user->key, user->generation); !same)
    co_return tl::unexpected(same.error());
  co_return std::move(*value);
}

}  // namespace tarvo::web_api
