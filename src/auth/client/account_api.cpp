#include "auth/client/account_api.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "auth/cloud_endpoints.h"
#include "common/json.h"
#include "common/program_version.h"
#include "net/http_client.h"
#include "net/http_client_async.h"

namespace tarvo::auth {

namespace {

std::string tenant_url(std::string_view path) {
  return resolve_cloud_base_urls(is_beta_version()).tenant + std::string(path);
}

// Sends the request; a transport failure or a refusal ends here, a 2xx answer is handed back.
async::Task<AuthResult<net::HttpResponse>> send_account_request(net::HttpClient client,
                                                                net::HttpRequest request) {
  auto response = co_await net::async_send(client, std::move(request));
  if (!response) co_return auth_fail(AuthError(Error(response.error())));
  if (!response->is_success()) {
    co_return auth_fail(
        auth_api_error_from_response(static_cast<std::uint16_t>(response->status()), response->text()));
  }
  co_return std::move(*response);
}

}  // namespace

Result<AuthUserInfo> deserialize_AuthUserInfo(const nlohmann::json& value) {
  return decode<AuthUserInfo>(value);
}

Result<AuthTenantInfo> deserialize_AuthTenantInfo(const nlohmann::json& value) {
  return decode<AuthTenantInfo>(value);
}

Result<AuthResponse> deserialize_AuthResponse(std::string_view body) {
  return from_json_text<AuthResponse>(body);
}

async::Task<AuthResult<SessionKeyResponse>> create_session_key(net::HttpClient client,
                                                               std::optional<std::string> device_id,
                                                               std::string access_token) {
  auto request = net::HttpRequest::post(tenant_url("/auth/session-keys"));
  request.bearer(access_token);
  if (device_id && !device_id->empty()) request.json(nlohmann::json{{"device_id", *device_id}}.dump());
  auto response = co_await send_account_request(client, std::move(request));
  if (!response) co_return auth_fail(std::move(response.error()));
  auto decoded = from_json_text<SessionKeyResponse>(response->text());
  if (!decoded) co_return auth_fail(AuthError(auth_response_format_error(decoded.error())));
  co_return std::move(*decoded);
}

UtcTime session_key_expiry(const SessionKeyResponse& response, UtcTime now) {
  if (response.ttl_seconds && *response.ttl_seconds > 0) {
    using namespace std::chrono;
    const auto room = duration_cast<seconds>(UtcTime::max() - now).count();
    if (*response.ttl_seconds < room)
      return now + duration_cast<UtcTime::duration>(seconds(*response.ttl_seconds));
  }
  return response.expires_at;
}

UtcTime session_key_expiry(const SessionKeyResponse& response) {
  return session_key_expiry(response, std::chrono::system_clock::now());
}

async::Task<AuthResult<AuthResponse>> refresh_token(net::HttpClient client, std::string token) {
  auto request = net::HttpRequest::post(tenant_url("/auth/refresh"));
  request.json(nlohmann::json{{"refresh_token", token}}.dump());
  auto response = co_await send_account_request(client, std::move(request));
  if (!response) co_return auth_fail(std::move(response.error()));
  auto decoded = deserialize_AuthResponse(response->text());
  if (!decoded) co_return auth_fail(AuthError(auth_response_format_error(decoded.error())));
  co_return std::move(*decoded);
}

async::Task<AuthResult<std::pair<AuthUserInfo, AuthTenantInfo>>> get_profile(net::HttpClient client,
                                                                             std::string credential) {
  auto request = net::HttpRequest::get(tenant_url("/v1/profile"));
  request.bearer(credential);
  auto response = co_await send_account_request(client, std::move(request));
  if (!response) co_return auth_fail(std::move(response.error()));
  auto value = parse_json(response->text());
  if (!value) co_return auth_fail(AuthError(value.error()));
  static const nlohmann::json kNull;
  auto part = [&](const char* name) -> const nlohmann::json& {
    if (!value->is_object()) return kNull;
    auto it = value->find(name);
    return it == value->end() ? kNull : *it;
  };
  auto user = deserialize_AuthUserInfo(part("user"));
  if (!user)
    co_return auth_fail(AuthError(Error("Failed to parse user profile: " + user.error().full_text())));
  auto tenant = deserialize_AuthTenantInfo(part("tenant"));
  if (!tenant)
    co_return auth_fail(AuthError(Error("Failed to parse tenant profile: " + tenant.error().full_text())));
  co_return std::pair<AuthUserInfo, AuthTenantInfo>(std::move(*user), std::move(*tenant));
}

}  // namespace tarvo::auth
