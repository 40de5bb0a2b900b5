#include "auth/client/account_api.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "auth/cloud_endpoints.h"
#include "common/async/task.h"
#include "common/digits.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/program_version.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "net/http_client_async.h"
#include "net/http_status.h"

namespace tarvo::auth::client {

namespace {

constexpr std::string_view kTarget = "app_lib::auth::client";

std::string tenant_url(std::string_view path) { return account_service_url(path); }

// The answer's request id for log lines: the first of the three headers present, when it is visible ASCII
// (or tabs) only; "-" otherwise.
std::string request_id_of(const net::HttpResponse& response) {
  for (const char* name : {"x-request-id", "zuvon-request-id", "x-zuvon-request-id"}) {
    auto value = response.headers().get(name);
    if (!value) continue;
    for (unsigned char c : *value)
      if (c != '\t' && (c < 32 || c > 126)) return "-";
    return std::string(*value);
  }
  return "-";
}

const nlohmann::json& member_or_null(const nlohmann::json& value, const char* name) {
  static const nlohmann::json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(name);
  return it == value.end() ? kNull : *it;
}

}  // namespace

std::string account_service_url(std::string_view path) {
  return resolve_cloud_base_urls(is_beta_version()).tenant + std::string(path);
}

async::Task<AuthResult<net::HttpResponse>> send_account_request(net::HttpClient client,
                                                                net::HttpRequest request) {
  auto response = co_await net::async_send(client, std::move(request));
  if (!response) co_return auth_fail(AuthError(Error(response.error())));
  if (!response->is_success()) {
    AuthApiError refused = auth_api_error_value(static_cast<std::uint16_t>(response->status()), response->text());
    // A wait the service gives only in its Retry-After header (seconds) reaches the page as well.
    if (!refused.retry_after_seconds)
      if (auto header = response->headers().get("retry-after"))
        refused.retry_after_seconds = parse_unsigned<std::uint64_t>(unicode::trim(*header));
    co_return auth_fail(AuthError(std::move(refused)));
  }
  co_return std::move(*response);
}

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

std::optional<UtcTime> checked_session_key_expiry(const SessionKeyResponse& response, UtcTime now) {
  if (response.ttl_seconds && *response.ttl_seconds > 0) {
    using namespace std::chrono;
    const auto room = duration_cast<seconds>(UtcTime::max() - now).count();
    if (*response.ttl_seconds >= room) return std::nullopt;
  }
  return session_key_expiry(response, now);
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

async::Task<AuthResult<AuthResponse>> login(net::HttpClient client, std::string username, std::string password) {
  auto request = net::HttpRequest::post(tenant_url("/auth/login"));
  request.json(nlohmann::json{{"username", username}, {"password", password}}.dump());
  auto response = co_await send_account_request(client, std::move(request));
  if (!response) co_return auth_fail(std::move(response.error()));
  auto decoded = deserialize_AuthResponse(response->text());
  if (!decoded) co_return auth_fail(AuthError(auth_response_format_error(decoded.error())));
  co_return std::move(*decoded);
}

async::Task<void> logout(net::HttpClient client, std::string access_token) {
  auto request = net::HttpRequest::post(tenant_url("/auth/logout"));
  request.bearer(access_token);
  // The local sign-out goes on whatever the service says.
  (void)co_await net::async_send(client, std::move(request));
}

std::vector<AvailableModel> available_models_from_json(const nlohmann::json& answer) {
  std::vector<AvailableModel> out;
  const nlohmann::json& data = member_or_null(answer, "data");
  if (!data.is_array()) return out;
  for (const auto& entry : data) {
    const nlohmann::json& id = member_or_null(entry, "id");
    if (!id.is_string() || id.get_ref<const std::string&>().empty()) continue;
    AvailableModel model;
    model.id = id.get<std::string>();
    const nlohmann::json& intent = member_or_null(entry, "intent");
    model.model_type = intent.is_string() ? intent.get<std::string>() : "chat";
    if (model.model_type == "reasoning") model.model_type = "reasoner";
    if (model.id == "default-chat") {
      model.name = "默认对话";
    } else if (model.id == "default-image") {
      model.name = "默认图像";
    } else if (model.id == "default-vision") {
      model.name = "默认视觉";
    } else if (model.id == "default-reasoner") {
      model.name = "默认推理";
    } else {
      model.name = model.id;
    }
    out.push_back(std::move(model));
  }
  return out;
}

async::Task<AuthResult<std::vector<AvailableModel>>> list_models(net::HttpClient client, std::string session_key) {
  const std::string url = tenant_url("/tarvo/v2/ai/models");
  TLOG_INFO(kTarget, "[list_models] GET {} session_key_len={}", url, session_key.size());
  auto request = net::HttpRequest::get(url);
  request.bearer(session_key);
  auto response = co_await net::async_send(client, std::move(request));
  if (!response) co_return auth_fail(AuthError(Error(response.error())));
  const std::string request_id = request_id_of(*response);
  const int status = response->status();
  TLOG_INFO(kTarget, "[list_models] status={} {} request_id={}", status, net::reason_phrase(status), request_id);
  if (!response->is_success()) {
    const std::string body = response->text();
    TLOG_ERROR(kTarget, "[list_models] failed: status={} {} request_id={} body={}", status,
               net::reason_phrase(status), request_id, body);
    co_return auth_fail(auth_api_error_from_response(static_cast<std::uint16_t>(status), body));
  }
  auto value = parse_json(response->text());
  if (!value) co_return auth_fail(AuthError(value.error()));
  co_return available_models_from_json(*value);
}

async::Task<AuthResult<std::pair<AuthUserInfo, AuthTenantInfo>>> update_profile(net::HttpClient client,
                                                                                std::string session_key,
                                                                                std::string name) {
  auto request = net::HttpRequest::patch(tenant_url("/v1/profile"));
  request.bearer(session_key);
  request.json(nlohmann::json{{"name", name}}.dump());
  auto response = co_await send_account_request(client, std::move(request));
  if (!response) co_return auth_fail(std::move(response.error()));
  auto value = parse_json(response->text());
  if (!value) co_return auth_fail(AuthError(value.error()));
  auto user = deserialize_AuthUserInfo(member_or_null(*value, "user"));
  if (!user)
    co_return auth_fail(AuthError(Error("Failed to parse updated user profile: " + user.error().full_text())));
  auto tenant = deserialize_AuthTenantInfo(member_or_null(*value, "tenant"));
  if (!tenant)
    co_return auth_fail(
        AuthError(Error("Failed to parse updated tenant profile: " + tenant.error().full_text())));
  co_return std::pair<AuthUserInfo, AuthTenantInfo>(std::move(*user), std::move(*tenant));
}

async::Task<AuthResult<void>> acknowledge_recharge_order(net::HttpClient client, std::string session_key,
                                                         std::uint64_t order_id) {
  auto request =
      net::HttpRequest::post(tenant_url("/v1/billing/recharge-orders/" + std::to_string(order_id) + "/acknowledge"));
  request.bearer(session_key);
  auto response = co_await send_account_request(client, std::move(request));
  if (!response) co_return auth_fail(std::move(response.error()));
  co_return AuthResult<void>();
}

}  // namespace tarvo::auth::client
