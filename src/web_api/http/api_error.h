#pragma once
// Every web API handler answers in one shape: a JSON value with status 200, or an ApiError as the compact
// body {"error", "code"?, "retryAfterSeconds"?}. Every builder adds Vary "Origin" and, for an Origin that
// is_allowed_origin accepts, the four CORS headers; JSON answers also echo a valid request id. The origin
// checks that guard the handlers, the conversions of ordinary errors and the request-body helpers are here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/not_signed_in.h"
#include "common/result.h"
#include "net/http_headers.h"

namespace tarvo::net {
struct ServerResponse;
}

namespace tarvo::web_api {

struct WebServerState;
struct WebServerConfig;

inline constexpr std::string_view kRequestIdHeader = "x-tarvo-api-request-id";
// The account a page shows (its folder name, or "none"), on every request it sends.
inline constexpr std::string_view kAccountHeader = "x-tarvo-account";
// The refusal of a request from a page whose account is no longer the one signed in (409, code
// "account_changed"): the page reloads to the account signed in now, or shows the sign-in.
inline constexpr const char* kAccountChangedText = "此页面的账号已退出登录或已切换为其他账号，请刷新页面";
inline constexpr const char* kAccountChangedCode = "account_changed";

struct ApiError {
  enum class Kind { Unprocessable, Status, Retryable };
  Kind kind = Kind::Unprocessable;
  std::string message;
  std::optional<std::string> code;  // Status and Retryable only
  std::uint64_t retry_after_seconds = 0;  // Retryable only
  std::uint16_t status = 422;
  // The raw text behind a message written for the user (shown behind its details), when they differ.
  std::optional<std::string> details;

  static ApiError unprocessable(std::string message);
  static ApiError with_status(std::string message, std::optional<std::string> code, std::uint16_t status);
  static ApiError retryable(std::string message, std::optional<std::string> code, std::uint64_t retry_after_seconds,
                            std::uint16_t status);
  // 422 for Unprocessable, else the variant's status.
  std::uint16_t http_status() const { return kind == Kind::Unprocessable ? 422 : status; }
  bool operator==(const ApiError&) const = default;
};

// None for Unprocessable, else the variant's code.
std::optional<std::string> api_error_code(const ApiError& error);

template <class T>
using ApiResult = tl::expected<T, ApiError>;

// The error body: members "error", "code" (when set), "retryAfterSeconds" (when set) and "details" (when
// set), in that order.
struct ApiErrorBody {
  std::string error;
  std::optional<std::string> code;
  std::optional<std::uint64_t> retry_after_seconds;
  std::optional<std::string> details;
  static ApiErrorBody from(const ApiError& error);
  std::string to_json() const;  // compact
};

// Conversions into Unprocessable, each with the error's own message (never its causes).
ApiError unprocessable_error(std::string message);
// The run and decision routes' answer once the application state is gone (the server is stopping).
inline constexpr const char* kServiceStoppedText = "Web API service stopped";
ApiError service_stopped_error();
// The answer of a route that needs an account while none is signed in.
ApiError not_signed_in_error();  // Unprocessable kNotSignedInText
ApiError account_changed_error();  // 409 kAccountChangedText, code kAccountChangedCode
// A conversation that is not on file in the signed-in account's folder: an id nobody has, one deleted, or
// one of another account (which is never told apart from those).
inline constexpr std::string_view kUnknownConversationText = "对话不存在或已删除";
ApiError unknown_conversation_error();  // Unprocessable kUnknownConversationText
// A conversation store failure: a record not on file at all (neither it nor its backup) is an unknown
// conversation; anything else is what it is.
ApiError conversation_read_error(const Error& error);
ApiError api_error_from_general_error(const Error& error);
ApiError api_error_from_json(const Error& error);
ApiError api_error_from_io(const Error& error);
ApiError api_error_from_join(const Error& error);
ApiError api_error_from_string(std::string message);

// ---- answers ----

net::ServerResponse api_json_response(const WebServerState& state, const net::HttpHeaders& request_headers,
                                      const ApiResult<nlohmann::json>& result);
// An answer already written as JSON text (a large one is written off the I/O thread), with the headers a
// value's answer has; or the failure's answer.
net::ServerResponse api_json_text_response(const WebServerState& state,
                                           const net::HttpHeaders& request_headers,
                                           ApiResult<std::string> text);
// The answer of a value with a declared member order, kept (the answer of a plain value sorts its members).
net::ServerResponse api_ordered_json_response(const WebServerState& state,
                                              const net::HttpHeaders& request_headers,
                                              const ApiResult<nlohmann::ordered_json>& result);
net::ServerResponse error_response(std::uint16_t status, const WebServerState& state,
                                   const net::HttpHeaders& request_headers, const ApiErrorBody& body);
net::ServerResponse error_message_response(std::uint16_t status, const WebServerState& state,
                                           const net::HttpHeaders& request_headers, std::string message);
// 200 with the bytes, content type application/octet-stream.
net::ServerResponse cors_response(const WebServerState& state, const net::HttpHeaders& request_headers,
                                  std::string body);
// The status and bytes, no content type.
net::ServerResponse cors_status_response(std::uint16_t status, const WebServerState& state,
                                         const net::HttpHeaders& request_headers, std::string body);
// Vary "Origin" and, for an allowed Origin, the four CORS headers.
void add_cors_headers(net::ServerResponse& response, const WebServerState& state,
                      const net::HttpHeaders& request_headers);

// The same answers over the fixed access settings alone (the state's own are its `config`), for handlers
// whose state holds a copy of those settings instead of the server state.
net::ServerResponse api_json_response(const WebServerConfig& access, const net::HttpHeaders& request_headers,
                                      const ApiResult<nlohmann::json>& result);
net::ServerResponse api_json_text_response(const WebServerConfig& access,
                                           const net::HttpHeaders& request_headers,
                                           ApiResult<std::string> text);
net::ServerResponse api_ordered_json_response(const WebServerConfig& access,
                                              const net::HttpHeaders& request_headers,
                                              const ApiResult<nlohmann::ordered_json>& result);
net::ServerResponse error_response(std::uint16_t status, const WebServerConfig& access,
                                   const net::HttpHeaders& request_headers, const ApiErrorBody& body);
net::ServerResponse error_message_response(std::uint16_t status, const WebServerConfig& access,
                                           const net::HttpHeaders& request_headers, std::string message);
net::ServerResponse cors_status_response(std::uint16_t status, const WebServerConfig& access,
                                         const net::HttpHeaders& request_headers, std::string body);
void add_cors_headers(net::ServerResponse& response, const WebServerConfig& access,
                      const net::HttpHeaders& request_headers);

// The request id when it is 1 to 96 bytes of ASCII letters, digits, "_" and "-"; an invalid one is none.
std::optional<std::string> request_id_from_headers(const net::HttpHeaders& request_headers);
net::ServerResponse with_request_id(net::ServerResponse response,
                                    const std::optional<std::string>& request_id);

// ---- origin checks ----

// No Origin, or exactly the web origin, "http://" + the bound address, or the configured remote origin.
bool is_allowed_origin(const net::HttpHeaders& request_headers, const WebServerState& state);
bool is_allowed_origin(const net::HttpHeaders& request_headers, const WebServerConfig& access);
// is_allowed_origin, or exactly the live remote-access origin.
bool is_trusted_origin(const net::HttpHeaders& request_headers, const WebServerState& state);
// Nothing when trusted, else the finished 403 "origin forbidden" answer with the request id.
std::optional<net::ServerResponse> refuse_disallowed_origin(const WebServerState& state,
                                                            const net::HttpHeaders& request_headers);

// ---- request-body helpers ----

// The member's string unchanged, else Unprocessable "缺少或无效的 {key} 参数".
ApiResult<std::string> require_string_param(const nlohmann::json& body, std::string_view key);
// The member's string trimmed of Unicode White_Space when something is left; none otherwise.
std::optional<std::string> optional_string_param(const nlohmann::json& body, std::string_view key);
// The value trimmed, or the error "{name} is required" when nothing is left.
Result<std::string> require_non_empty_field(std::string_view value, std::string_view name);

// ---- the state-free form of handlers written before the server state existed ----
// Headers as plain pairs, the allowed origins given as a list, the answer as status + headers + body. Same
// bodies, Vary header and request-id rule as above.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct ApiResponse {
  int status = 200;
  Headers headers;
  std::string body;
};

struct OriginPolicy {
  std::vector<std::string> allowed;
};

std::optional<std::string> header_value(const Headers& headers, std::string_view name);
inline ApiError api_error_from_general(const Error& error) { return api_error_from_general_error(error); }
ApiResponse api_json_response(const ApiResult<nlohmann::json>& result, const Headers& request_headers);
std::optional<ApiResponse> refuse_unlisted_origin(const Headers& request_headers, const OriginPolicy& policy);

}  // namespace tarvo::web_api
