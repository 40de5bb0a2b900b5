/*
 * Builds the web API's error values, JSON answers and CORS headers, and reads text fields out of
 * request bodies. An ApiError is turned into an ApiErrorBody, whose JSON becomes the body of a
 * response with the status the error asks for. Origins are checked at two levels: against the
 * configured settings alone, or with the live remote-access snapshot as a second chance. The last
 * section does the same work for plain header lists and an origin list, without server state.
 */
#include "web_api/server/api_error.h"

#include <algorithm>

#include "common/json.h"
#include "common/json_args.h"
#include "common/unicode.h"
#include "net/http_server.h"
#include "storage/crypto.h"
#include "web_api/server/web_server_state.h"

namespace tarvo::web_api {

// Sets the message alone; kind, code and status keep the defaults declared with ApiError, so
// changing those defaults changes the errors made by the short helpers further down.
ApiError ApiError::unprocessable(std::string message) {
  ApiError e;
  e.message = std::move(message);
  return e;
}

ApiError ApiError::with_status(std::string message, std::optional<std::string> code, std::uint16_t status) {
  ApiError e;
  e.kind = Kind::Status;
  e.message = std::move(message);
  e.code = std::move(code);
  e.status = status;
  return e;
}

// Built on with_status, which sets Kind::Status, so the kind has to be overwritten after that call
// and not before it.
ApiError ApiError::retryable(std::string message, std::optional<std::string> code, std::uint64_t retry_after_seconds,
                             std::uint16_t status) {
  ApiError e = with_status(std::move(message), std::move(code), status);
  e.kind = Kind::Retryable;
  e.retry_after_seconds = retry_after_seconds;
  return e;
}

// An Unprocessable error reports no code even if its code field has been filled in.
std::optional<std::string> api_error_code(const ApiError& error) {
  if (error.kind == ApiError::Kind::Unprocessable) return std::nullopt;
  return error.code;
}

ApiErrorBody ApiErrorBody::from(const ApiError& error) {
  ApiErrorBody body;
  body.error = error.message;
  body.code = api_error_code(error);
  // The wait is copied for Retryable errors alone, which keeps a leftover or default number out of
  // the other answers.
  if (error.kind == ApiError::Kind::Retryable) body.retry_after_seconds = error.retry_after_seconds;
  return body;
}

// Absent optionals are left out instead of written as null, and the ordered object keeps the
// insertion order. Message "busy" with no code and a wait of 5 gives
// {"error":"busy","retryAfterSeconds":5}.
std::string ApiErrorBody::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["error"] = error;
  if (code) j["code"] = *code;
  if (retry_after_seconds) j["retryAfterSeconds"] = *retry_after_seconds;
  return to_json_text(j);
}

ApiError unprocessable_error(std::string message) { return ApiError::unprocessable(std::move(message)); }
ApiError not_signed_in_error() { return unprocessable_error(kNotSignedInText); }

ApiError service_stopped_error() { return unprocessable_error(kServiceStoppedText); }
// This and the three conversions after it keep just the error's message(); whatever else the Error
// carries does not reach the client.
ApiError api_error_from_general_error(const Error& error) { return ApiError::unprocessable(error.message()); }
ApiError api_error_from_json(const Error& error) { return ApiError::unprocessable(error.message()); }
ApiError api_error_from_io(const Error& error) { return ApiError::unprocessable(error.message()); }
ApiError api_error_from_join(const Error& error) { return ApiError::unprocessable(error.message()); }
ApiError api_error_from_string(std::string message) { return ApiError::unprocessable(std::move(message)); }

// ---- origin checks ----

bool is_allowed_origin(const HttpHeaders& request_headers, const WebServerConfig& access) {
  auto origin = request_headers.get("origin");
  // Browsers leave Origin out of ordinary navigations and same-origin GET requests, so its absence
  // cannot count as a refusal.
  if (!origin) return true;
  if (*origin == access.web_origin) return true;
  if (*origin == "http://" + access.bound_addr) return true;
  if (access.remote_access && *origin == access.remote_access->public_origin) return true;
  return false;
}

bool is_allowed_origin(const HttpHeaders& request_headers, const WebServerState& state) {
  return is_allowed_origin(request_headers, state.config);
}

// Adds the public origin of the current remote-access snapshot to the origins the configuration
// lists. The snapshot is taken only when the configured check has refused the origin.
bool is_trusted_origin(const HttpHeaders& request_headers, const WebServerState& state) {
  if (is_allowed_origin(request_headers, state)) return true;
  auto live = state.remote_access_snapshot();
  if (!live) return false;
  auto origin = request_headers.get("origin");
  return origin && *origin == live->public_origin;
}

// An empty result means the request may go on; a response means the caller should send it and
// stop. The 403 still carries the request id, so the client can match the refusal to its call.
std::optional<ServerResponse> ensure_origin_allowed(const WebServerState& state, const HttpHeaders& request_headers) {
  auto id = request_id_from_headers(request_headers);
  if (is_trusted_origin(request_headers, state)) return std::nullopt;
  return with_request_id(error_message_response(403, state, request_headers, "origin forbidden"), id);
}

// ---- answers ----

void add_cors_headers(ServerResponse& response, const WebServerState& state, const HttpHeaders& request_headers) {
  add_cors_headers(response, state.config, request_headers);
}

void add_cors_headers(ServerResponse& response, const WebServerConfig& access, const HttpHeaders& request_headers) {
  // Set before the early return, so answers without the allow headers carry it too. Without it a
  // shared cache could hand an answer made for one origin to another.
  response.headers.set("vary", "Origin");
  auto origin = request_headers.get("origin");
  if (!origin || !is_allowed_origin(request_headers, access)) return;
  // The header can name a single origin, so the caller's own is echoed once it has matched one of
  // the allowed ones.
  response.headers.set("access-control-allow-origin", *origin);
  response.headers.set("access-control-allow-headers", "content-type, x-tarvo-api-request-id");
  // Browser scripts can read just a small standard set of response headers across origins; the
  // request id has to be exposed by name.
  response.headers.set("access-control-expose-headers", "x-tarvo-api-request-id");
  response.headers.set("access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
}

// The answers over the server state read only its access settings: each forwards to the settings' form.

ServerResponse error_response(std::uint16_t status, const WebServerConfig& access, const HttpHeaders& request_headers,
                              const ApiErrorBody& body) {
  ServerResponse r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = body.to_json();
  add_cors_headers(r, access, request_headers);
  return r;
}

ServerResponse error_message_response(std::uint16_t status, const WebServerConfig& access,
                                      const HttpHeaders& request_headers, std::string message) {
  ApiErrorBody body;
  body.error = std::move(message);
  return error_response(status, access, request_headers, body);
}

// Success and failure both pass through with_request_id at the end, so the caller can match either
// outcome to its request.
ServerResponse api_json_response(const WebServerConfig& access, const HttpHeaders& request_headers,
                                 const ApiResult<nlohmann::json>& result) {
  ServerResponse r;
  if (result) {
    r.status = 200;
    r.headers.set("content-type", "application/json");
    r.body = to_json_text(*result);
    add_cors_headers(r, access, request_headers);
  } else {
    r = error_response(result.error().http_status(), access, request_headers, ApiErrorBody::from(result.error()));
  }
  return with_request_id(std::move(r), request_id_from_headers(request_headers));
}

// Sets no content type, because the body may be anything; a caller that knows the type adds it
// afterwards, as get_health does.
ServerResponse cors_status_response(std::uint16_t status, const WebServerConfig& access,
                                    const HttpHeaders& request_headers, std::string body) {
  ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  add_cors_headers(r, access, request_headers);
  return r;
}

ServerResponse error_response(std::uint16_t status, const WebServerState& state, const HttpHeaders& request_headers,
                              const ApiErrorBody& body) {
  return error_response(status, state.config, request_headers, body);
}

ServerResponse error_message_response(std::uint16_t status, const WebServerState& state,
                                      const HttpHeaders& request_headers, std::string message) {
  return error_message_response(status, state.config, request_headers, std::move(message));
}

ServerResponse api_json_response(const WebServerState& state, const HttpHeaders& request_headers,
                                 const ApiResult<nlohmann::json>& result) {
  return api_json_response(state.config, request_headers, result);
}

ServerResponse cors_response(const WebServerState& state, const HttpHeaders& request_headers, std::string body) {
  ServerResponse r;
  r.status = 200;
  r.headers.set("content-type", "application/octet-stream");
  r.body = std::move(body);
  add_cors_headers(r, state, request_headers);
  return r;
}

ServerResponse cors_status_response(std::uint16_t status, const WebServerState& state,
                                    const HttpHeaders& request_headers, std::string body) {
  return cors_status_response(status, state.config, request_headers, std::move(body));
}

// Accepts 1 to 96 characters from letters, digits, '_' and '-'. "req_01-a" is returned as it is,
// while "a b" or a text of 97 characters gives nullopt and the answer then carries no id. The
// value is copied into a response header, so the narrow alphabet also keeps line breaks and
// separators out of it.
std::optional<std::string> request_id_from_headers(const HttpHeaders& request_headers) {
  auto id = request_headers.get(kRequestIdHeader);
  if (!id || id->empty() || id->size() > 96) return std::nullopt;
  for (unsigned char c : *id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return id;
}

ServerResponse with_request_id(ServerResponse response, const std::optional<std::string>& request_id) {
  if (request_id) response.headers.set(std::string(kRequestIdHeader), *request_id);
  return response;
}

// ---- request-body helpers ----

ApiResult<std::string> require_string_param(const nlohmann::json& body, std::string_view key) {
  // The shared argument helper does the checking; its error is rewrapped here so that route
  // handlers can return it directly as an ApiError.
  auto text = require_string_arg(body, key);
  if (!text) return tl::unexpected(ApiError::unprocessable(text.error().message()));
  return std::move(*text);
}

// A body that is no object, a missing key, a value of another type and blank text all read as
// absent. "  abc " gives "abc", and the number 5 gives nullopt instead of an error, so callers
// cannot tell a wrong type from a missing field.
std::optional<std::string> optional_string_param(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  auto trimmed = unicode::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Returns the trimmed text, so callers should use the result and not the value they passed in. A
// value of spaces fails just like an empty one.
Result<std::string> require_non_empty_field(std::string_view value, std::string_view name) {
  auto trimmed = unicode::trim(value);
  if (trimmed.empty()) return fail(std::string(name) + " is required");
  return std::string(trimmed);
}

std::string_view credential_storage_mode_text(CredentialStorageMode mode) {
  // Any mode other than SecureStorage is reported as the fallback, so a new enum value needs its
  // own case here.
  return mode == CredentialStorageMode::SecureStorage ? "secureStorage" : "plaintextFallback";
}

// Returns the encrypted text together with the mode to record beside it. Without a master key, or
// when encryption fails, the result is an error; the secret is not handed back in plain form.
Result<std::pair<std::string, CredentialStorageMode>> protect_channel_secret(const storage::SecureStorage* master_key,
                                                                             std::string_view secret) {
  if (!master_key) return fail("master key unavailable: channel secret cannot be stored securely");
  auto sealed = storage::encrypt_string(*master_key, secret);
  if (!sealed) return fail(sealed.error());
  return std::pair<std::string, CredentialStorageMode>{std::move(*sealed), CredentialStorageMode::SecureStorage};
}

// ---- state-free form ----

namespace {
// Converts the plain pairs so that request_id_from_headers can apply the same id rules to both
// request forms.
HttpHeaders to_headers(const Headers& pairs) {
  HttpHeaders out;
  for (const auto& [k, v] : pairs) out.add(k, v);
  return out;
}
}  // namespace

// The first match wins when a header occurs more than once. An empty value is still returned,
// which differs from nullopt for a header that is not there.
std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (net::header_name_equals(k, name)) return v;
  return std::nullopt;
}

// Takes status and body from the same sources as the server form, but writes no allow-origin
// header, as it has no access settings to check the origin against.
ApiResponse api_json_response(const ApiResult<nlohmann::json>& result, const Headers& request_headers) {
  ApiResponse out;
  if (result) {
    out.status = 200;
    out.body = to_json_text(*result);
  } else {
    out.status = result.error().http_status();
    out.body = ApiErrorBody::from(result.error()).to_json();
  }
  out.headers.emplace_back("content-type", "application/json");
  out.headers.emplace_back("vary", "Origin");
  if (auto id = request_id_from_headers(to_headers(request_headers)))
    out.headers.emplace_back(std::string(kRequestIdHeader), *id);
  return out;
}

// Nullopt lets the request through, both for a listed origin and for a request without one. The
// comparison is exact, so a different scheme, port or letter case counts as another origin.
std::optional<ApiResponse> refuse_unlisted_origin(const Headers& request_headers,
                                                  const OriginPolicy& policy) {
  auto origin = header_value(request_headers, "origin");
  if (!origin) return std::nullopt;
  if (std::find(policy.allowed.begin(), policy.allowed.end(), *origin) != policy.allowed.end()) return std::nullopt;
  return api_json_response(tl::unexpected(ApiError::with_status("origin forbidden", std::nullopt, 403)),
                           request_headers);
}

}  // namespace tarvo::web_api
