/*
 * Builds the error values that handlers return and writes them as JSON. Failures of lower layers
 * become an ApiError through the conversions, ApiErrorBody::from picks the members that go out,
 * and to_json masks the texts as it writes them. The answers over plain header pairs at the end
 * take the same path, so their error bodies match those of the server's own answers. Nothing here
 * keeps state between calls.
 */
#include "web_api/http/api_error.h"

#include <algorithm>
#include <cerrno>

#include "common/json.h"
#include "common/json_args.h"
#include "common/unicode.h"
#include "net/http_server.h"
#include "runtime/chat/post_process.h"

namespace tarvo::web_api {

// Beside the error values, since the JSON answers here and the routes above both echo the id.
std::optional<std::string> request_id_from_headers(const net::HttpHeaders& request_headers) {
  auto id = request_headers.get(kRequestIdHeader);
  if (!id || id->empty() || id->size() > 96) return std::nullopt;
  // One bad byte drops the whole id instead of being cut out: "ab-1" is echoed, "ab 1" gives none.
  // The ranges are spelled out, so no locale plays a part and bytes from 0x80 up fail them all.
  for (unsigned char c : *id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return id;
}

ApiError ApiError::unprocessable(std::string message) {
  // Kind and status keep their defaults, Unprocessable and 422.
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

ApiError ApiError::retryable(std::string message, std::optional<std::string> code, std::uint64_t retry_after_seconds,
                             std::uint16_t status) {
  ApiError e = with_status(std::move(message), std::move(code), status);
  // with_status has just set Kind::Status. Left so, ApiErrorBody::from would leave the wait out of
  // the body.
  e.kind = Kind::Retryable;
  e.retry_after_seconds = retry_after_seconds;
  return e;
}

std::optional<std::string> api_error_code(const ApiError& error) {
  // A code set by hand on an Unprocessable error is ignored and never reaches the body.
  if (error.kind == ApiError::Kind::Unprocessable) return std::nullopt;
  return error.code;
}

ApiErrorBody ApiErrorBody::from(const ApiError& error) {
  ApiErrorBody body;
  body.error = error.message;
  body.code = api_error_code(error);
  // Copied by kind and not by value, so a retryable error with a wait of 0 still writes
  // "retryAfterSeconds": 0.
  if (error.kind == ApiError::Kind::Retryable) body.retry_after_seconds = error.retry_after_seconds;
  body.details = error.details;
  return body;
}

std::string ApiErrorBody::to_json() const {
  // The ordered form keeps the members as they are inserted; a plain json object would sort them
  // and put "code" before "error".
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Every route's error answer: its texts may quote what a peer answered, credentials included.
  j["error"] = runtime::chat::mask_error_text(error);
  if (code) j["code"] = *code;
  if (retry_after_seconds) j["retryAfterSeconds"] = *retry_after_seconds;
  if (details) j["details"] = runtime::chat::mask_error_text(*details);
  return to_json_text(j);
}

ApiError unprocessable_error(std::string message) { return ApiError::unprocessable(std::move(message)); }
ApiError not_signed_in_error() { return unprocessable_error(kNotSignedInText); }
ApiError account_changed_error() { return ApiError::with_status(kAccountChangedText, kAccountChangedCode, 409); }
ApiError unknown_conversation_error() { return unprocessable_error(std::string(kUnknownConversationText)); }
ApiError conversation_read_error(const Error& error) {
  // Only ENOENT is read as an unknown conversation. Another failure, such as EACCES, keeps its own
  // message; both come out as 422.
  if (error.os_code() == ENOENT) return unknown_conversation_error();
  return api_error_from_general_error(error);
}

ApiError service_stopped_error() { return unprocessable_error(kServiceStoppedText); }
// This conversion and the four below give the same Unprocessable error; the names just tell, at
// the call, where the failure came from.
ApiError api_error_from_general_error(const Error& error) { return ApiError::unprocessable(error.message()); }
ApiError api_error_from_json(const Error& error) { return ApiError::unprocessable(error.message()); }
ApiError api_error_from_io(const Error& error) { return ApiError::unprocessable(error.message()); }
ApiError api_error_from_join(const Error& error) { return ApiError::unprocessable(error.message()); }
ApiError api_error_from_string(std::string message) { return ApiError::unprocessable(std::move(message)); }

ApiResult<std::string> require_string_param(const nlohmann::json& body, std::string_view key) {
  auto text = require_string_arg(body, key);
  if (!text) return tl::unexpected(ApiError::unprocessable(text.error().message()));
  return std::move(*text);
}

std::optional<std::string> optional_string_param(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  // A member of another type counts as absent, not as an error: 5, null and "  " all give none,
  // while " a " gives "a".
  if (it == body.end() || !it->is_string()) return std::nullopt;
  auto trimmed = unicode::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::string> require_non_empty_field(std::string_view value, std::string_view name) {
  auto trimmed = unicode::trim(value);
  if (trimmed.empty()) return fail(std::string(name) + " is required");
  return std::string(trimmed);
}

// ---- state-free form ----

namespace {
// Lets the plain pairs go through the same id check as the server's headers.
net::HttpHeaders to_headers(const Headers& pairs) {
  net::HttpHeaders out;
  for (const auto& [k, v] : pairs) out.add(k, v);
  return out;
}
}  // namespace

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  // The first match wins, so a repeated header's later values go unseen. A header with an empty
  // value is still found, and differs from none.
  for (const auto& [k, v] : headers)
    if (net::header_name_equals(k, name)) return v;
  return std::nullopt;
}

ApiResponse api_json_response(const ApiResult<nlohmann::json>& result, const Headers& request_headers) {
  ApiResponse out;
  if (result) {
    out.status = 200;
    out.body = to_json_text(*result);
  } else {
    // http_status() answers 422 for an Unprocessable error whatever its status field holds.
    out.status = result.error().http_status();
    out.body = ApiErrorBody::from(result.error()).to_json();
  }
  out.headers.emplace_back("content-type", "application/json");
  out.headers.emplace_back("vary", "Origin");
  if (auto id = request_id_from_headers(to_headers(request_headers)))
    out.headers.emplace_back(kRequestIdHeader, *id);
  return out;
}

std::optional<ApiResponse> refuse_unlisted_origin(const Headers& request_headers,
                                                  const OriginPolicy& policy) {
  auto origin = header_value(request_headers, "origin");
  if (!origin) return std::nullopt;
  // None means the handler may go on. The match is exact: an origin that differs from a listed one
  // in letter case or by a trailing slash is refused, and so is every origin when the list is
  // empty.
  if (std::find(policy.allowed.begin(), policy.allowed.end(), *origin) != policy.allowed.end()) return std::nullopt;
  // Built by api_json_response so that the refusal also carries the Vary header and the request
  // id.
  return api_json_response(tl::unexpected(ApiError::with_status("origin forbidden", std::nullopt, 403)),
                           request_headers);
}

}  // namespace tarvo::web_api
