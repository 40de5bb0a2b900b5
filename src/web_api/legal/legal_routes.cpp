/*
 * Serves the legal-requirement routes by passing them on to the consent service. The two reads
 * fill in missing query values and leave the request and the account check to fetch_legal_consent.
 * The decision POST does those steps itself, because a withdrawn or declined storage consent must
 * also switch cloud sync off locally once the service has accepted it.
 */
#include "web_api/legal/legal_routes.h"

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/path_text.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "server/cloud_sync/cloud_sync_status.h"
#include "server/cloud_sync/sync_preferences.h"
#include "server/diagnostics/legal_consent_client.h"
#include "web_api/api_core.h"
#include "web_api/cloud/cloud_storage_ops.h"
#include "web_api/http/api_error.h"
#include "web_api/http/web_server_state.h"
#include "web_api/legal/legal_consent_fetch.h"

namespace tarvo::web_api {

namespace {

using nlohmann::json;
constexpr const char* kTarget = "app_lib::web_api::legal";

// An absent or blank value yields the fallback; others are trimmed, so " en " becomes "en" and "
// " becomes "zh-CN" where that is the fallback.
std::string value_or(const std::optional<std::string>& value, const char* fallback) {
  if (!value) return fallback;
  const std::string_view kept = unicode::trim(*value);
  return kept.empty() ? std::string(fallback) : std::string(kept);
}

std::string encoded_key(const std::string& key) { return percent_encode_segment(unicode::trim(key)); }

}  // namespace

// Takes the key in its encoded form, which for this name equals the plain one, as letters and
// underscores need no encoding. {"action":"declined"} gives true; {"action":1} gives false,
// because the type is tested before the text is read, which would throw on a number.
bool decision_withdraws_storage_consent(const std::string& encoded, const json& body) {
  if (encoded != "cloud_storage_consent" || !body.is_object()) return false;
  auto action = body.find("action");
  return action != body.end() && action->is_string() &&
         (action->get<std::string>() == "withdrawn" || action->get<std::string>() == "declined");
}

async::Task<net::ServerResponse> get_legal_requirements_pending(
    std::shared_ptr<WebServerState> state, net::ServerRequest request,
    RouteInputs<QueryOf<LegalRequirementsQuery>, 0> in) {
  auto path = legal_pending_path(value_or(in.input.surface, "main"), value_or(in.input.locale, "zh-CN"));
  auto result = co_await fetch_legal_consent(state->api, std::move(path));
  co_return api_json_response(*state, request.headers, result);
}

async::Task<net::ServerResponse> get_legal_requirements_status(
    std::shared_ptr<WebServerState> state, net::ServerRequest request,
    RouteInputs<QueryOf<LegalRequirementsQuery>, 1> in) {
  // The key is trimmed but not encoded here, since legal_status_path encodes it; doing it twice
  // would turn a "%" of the first pass into "%25".
  auto path = legal_status_path(std::string(unicode::trim(in.params[0])), value_or(in.input.locale, "zh-CN"));
  auto result = co_await fetch_legal_consent(state->api, std::move(path));
  co_return api_json_response(*state, request.headers, result);
}

async::Task<net::ServerResponse> post_legal_requirements_decisions(std::shared_ptr<WebServerState> state,
                                                                   net::ServerRequest request,
                                                                   RouteInputs<BodyValue, 1> in) {
  // Encoded at once, because the path below is put together by hand.
  const std::string key = encoded_key(in.params[0]);
  auto user = require_current_user_key(state->api);
  if (!user)
    co_return api_json_response(*state, request.headers, ApiResult<json>(tl::unexpected(user.error())));
  // Fixed before anything is sent: what the service then does with the body cannot change it.
  const bool withdraws = decision_withdraws_storage_consent(key, in.input);
  auto value = co_await server::diagnostics::legal_consent_request(
      core(*state->api).boot.auth, net::HttpMethod::post, key + "/decisions", std::move(in.input));
  if (!value)
    co_return api_json_response(*state, request.headers,
                                ApiResult<json>(tl::unexpected(api_error_from_cloud_http(value.error()))));
  // Must come before the local switch-off: once another account is active, its sync settings must
  // not be changed by this user's decision.
  if (auto same = ensure_cloud_account_current(*user->storage, user->key, user->generation); !same)
    co_return api_json_response(*state, request.headers, ApiResult<json>(tl::unexpected(same.error())));
  if (withdraws) {
    // Owns a copy of the captured user, as it runs away from this coroutine's thread, and passes
    // the key and generation along so that the update is tied to that account.
    auto switch_off = [captured = *user]() {
      return server::cloud_sync::update_sync_preferences_if_account_current(*captured.storage, captured.key,
                                                                            captured.generation);
    };
    auto switched = co_await async::run_blocking(std::move(switch_off));
    // A failed update is only logged: the service has already taken the decision, so the request
    // still answers with its value.
    if (!switched) TLOG_WARN(kTarget, "{}{}", kConsentCleanupWarning, switched.error().message());
    // Carries the generation captured at the start, which ties the "off" status to the account
    // that made the decision.
    publish_sync_status(*state->api, server::cloud_sync::new_sync_status(user->generation, "off"));
  }
  co_return api_json_response(*state, request.headers, ApiResult<json>(std::move(*value)));
}

}  // namespace tarvo::web_api
