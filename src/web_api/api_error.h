#pragma once
// The web API's error answer {"error", "code"?, "retryAfterSeconds"?}, the JSON answer of a handler, and the
// origin check most handlers run first. Handlers here take the request's parts and give status + body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo::web_api {

inline constexpr std::string_view kRequestIdHeader = "x-tarvo-api-request-id";

struct ApiError {
  int status = 422;
  std::string error;
  std::optional<std::string> code;
  std::optional<std::uint64_t> retry_after_seconds;
};

ApiError unprocessable_error(std::string message);
// Status 422 with the error's own message (not its causes).
ApiError api_error_from_general(const Error& error);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ApiResponse {
  int status = 200;
  Headers headers;
  std::string body;
};

// Header lookup ignoring ASCII case.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

// 200 with the value, or the error's status and body; JSON content type, the request id echoed.
ApiResponse api_json_response(const tl::expected<nlohmann::json, ApiError>& result,
                              const Headers& request_headers);

// The origins a browser may call from; a request without an Origin header is not a browser's.
struct OriginPolicy {
  std::vector<std::string> allowed;
};

// Nothing when allowed, else the finished 403 answer with "origin forbidden".
std::optional<ApiResponse> ensure_origin_allowed(const Headers& request_headers, const OriginPolicy& policy);

}  // namespace tarvo::web_api
