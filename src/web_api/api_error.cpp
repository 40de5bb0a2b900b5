/*
 * Turns a handler's outcome into a finished HTTP answer: a value becomes a 200 with its JSON text,
 * an ApiError becomes its own status with a small JSON body. The origin check builds its refusal
 * through the same function, so a 403 carries the same content type and echoed request id as a
 * handler's answer. Nothing here keeps state.
 */
#include "web_api/api_error.h"

#include <algorithm>

namespace tarvo::web_api {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds only A to Z, so the match does not depend on the locale.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string error_body(const ApiError& e) {
  nlohmann::json body = {{"error", e.error}};
  // An empty optional leaves its key out instead of writing null.
  if (e.code) body["code"] = *e.code;
  if (e.retry_after_seconds) body["retryAfterSeconds"] = *e.retry_after_seconds;
  return body.dump();
}

}  // namespace

ApiError unprocessable_error(std::string message) { return ApiError{422, std::move(message), {}, {}}; }

ApiError api_error_from_general(const Error& error) { return unprocessable_error(error.message()); }

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

ApiResponse api_json_response(const tl::expected<nlohmann::json, ApiError>& result,
                              const Headers& request_headers) {
  ApiResponse out;
  if (result) {
    out.status = 200;
    out.body = result->dump();
  } else {
    out.status = result.error().status;
    out.body = error_body(result.error());
  }
  out.headers.emplace_back("content-type", "application/json");
  if (auto id = header_value(request_headers, kRequestIdHeader))
    out.headers.emplace_back(kRequestIdHeader, *id);
  return out;
}

std::optional<ApiResponse> ensure_origin_allowed(const Headers& request_headers, const OriginPolicy& policy) {
  auto origin = header_value(request_headers, "origin");
  if (!origin) return std::nullopt;
  // Compared byte for byte: another port, letter case or a trailing slash makes a different
  // origin.
  if (std::find(policy.allowed.begin(), policy.allowed.end(), *origin) != policy.allowed.end())
    return std::nullopt;
  return api_json_response(tl::unexpected(ApiError{403, "origin forbidden", {}, {}}), request_headers);
}

}  // namespace tarvo::web_api
