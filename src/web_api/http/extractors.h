#pragma once
// The readers of a request's path parameters, query and JSON body, with the router's standard rejections:
// plain text, no CORS headers, given before any origin check.
//
//   auto id = path_param(request, "conversation_id");          // percent-decoded, UTF-8
//   auto body = json_body<CreateRunRequest>(request);          // 415 / 413 / 400 / 422
//   if (!body) return rejection_response(body.error());
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/json_record.h"
#include "net/http_server.h"

namespace tarvo::web_api {

inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

struct Rejection {
  std::uint16_t status = 400;
  std::string text;
  bool operator==(const Rejection&) const = default;
};

// The rejection as an answer: its status, "text/plain; charset=utf-8", the text.
net::ServerResponse rejection_response(const Rejection& rejection);

// The named parameter of the matched route, percent-decoded; 400 "Invalid URL: Invalid UTF-8 in `name`"
// when the decoded bytes are not UTF-8.
tl::expected<std::string, Rejection> path_param(const net::ServerRequest& request, std::string_view name);

// The query as an object of texts ("+" is a blank, percent escapes decoded); a key given twice is refused.
tl::expected<nlohmann::json, Rejection> query_object(const net::ServerRequest& request);

// The body as one strict JSON value: 415 without a JSON content type, 413 above the body limit, 400 when
// unreadable or not one JSON value. A key given twice in an object is refused with 422.
tl::expected<nlohmann::json, Rejection> json_body_value(const net::ServerRequest& request);

namespace extract_detail {
Rejection query_failure(const std::string& reason);
Rejection body_failure(const DecodeContext& cx, std::string_view text);
}  // namespace extract_detail

// The query read into a record (its fields are texts or optional texts).
template <class T>
tl::expected<T, Rejection> query_record(const net::ServerRequest& request) {
  auto object = query_object(request);
  if (!object) return tl::unexpected(object.error());
  auto value = decode<T>(*object);
  if (!value) return tl::unexpected(extract_detail::query_failure(value.error().message()));
  return std::move(*value);
}

// The body read into a record: json_body_value, then 422 "Failed to deserialize the JSON body into the
// target type: [path: ]message at line L column C" when the value does not fit the record.
template <class T>
tl::expected<T, Rejection> json_body(const net::ServerRequest& request) {
  auto value = json_body_value(request);
  if (!value) return tl::unexpected(value.error());
  DecodeContext cx(true);
  T out{};
  if (JsonCodec<T>::decode(*value, out, cx)) return out;
  return tl::unexpected(extract_detail::body_failure(cx, request.body));
}

}  // namespace tarvo::web_api
