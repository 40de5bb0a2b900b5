// The HTTP side of api_error.h: the origin checks and the answers with their CORS headers, which need the
// server's state; the error values themselves are api_error.cpp's, below the routes.
#include <algorithm>
#include <string>

#include "common/json.h"
#include "common/unicode.h"
#include "net/http_server.h"
#include "web_api/http/api_error.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

// ---- origin checks ----

bool is_allowed_origin(const net::HttpHeaders& request_headers, const WebServerConfig& access) {
  auto origin = request_headers.get("origin");
  // Browsers leave Origin out of ordinary same-origin GET requests, and many other clients never
  // send it, so a request without one passes.
  if (!origin) return true;
  if (*origin == access.web_origin) return true;
  // The scheme is fixed to http: an https origin on the bound address does not pass by this line.
  if (*origin == "http://" + access.bound_addr) return true;
  if (access.remote_access && *origin == access.remote_access->public_origin) return true;
  return false;
}

bool is_allowed_origin(const net::HttpHeaders& request_headers, const WebServerState& state) {
  return is_allowed_origin(request_headers, state.config);
}

bool is_trusted_origin(const net::HttpHeaders& request_headers, const WebServerState& state) {
  // The fixed settings are asked first, so the live remote access is looked up only for an origin
  // they do not accept.
  if (is_allowed_origin(request_headers, state)) return true;
  auto live = state.remote_access_snapshot();
  if (!live) return false;
  auto origin = request_headers.get("origin");
  // A request without Origin has already passed above; the test keeps the dereference valid by
  // itself.
  return origin && *origin == live->public_origin;
}

std::optional<net::ServerResponse> refuse_disallowed_origin(const WebServerState& state,
                                                            const net::HttpHeaders& request_headers) {
  auto id = request_id_from_headers(request_headers);
  if (is_trusted_origin(request_headers, state)) return std::nullopt;
  // error_message_response adds no request id, hence the wrapping. An untrusted origin also gets
  // no CORS headers, so the browser does not let the page's script read this 403.
  return with_request_id(error_message_response(403, state, request_headers, "origin forbidden"), id);
}

// ---- answers ----

void add_cors_headers(net::ServerResponse& response, const WebServerState& state,
                      const net::HttpHeaders& request_headers) {
  // Only the fixed settings count here. An origin that is_trusted_origin accepts through the live
  // remote access alone gets Vary but none of the CORS headers.
  add_cors_headers(response, state.config, request_headers);
}

void add_cors_headers(net::ServerResponse& response, const WebServerConfig& access,
                      const net::HttpHeaders& request_headers) {
  // Set before the early return, since an answer without CORS headers depends on the Origin too: a
  // cache that did not know this could hand it to a page that needs them.
  response.headers.set("vary", "Origin");
  auto origin = request_headers.get("origin");
  // is_allowed_origin accepts a missing Origin, so it is tested separately; there would be no
  // value to echo below.
  if (!origin || !is_allowed_origin(request_headers, access)) return;
  response.headers.set("access-control-allow-origin", *origin);
  // The request headers beyond the basic ones that a cross-origin page may send. The names are
  // written out here, so they have to stay in step with kRequestIdHeader and kAccountHeader; a
  // custom header missing from the list makes the browser's preflight fail.
  response.headers.set("access-control-allow-headers", "content-type, x-tarvo-api-request-id, x-tarvo-account");
  // Without this, a cross-origin script cannot read the echoed id, as browsers show it only a few
  // basic response headers.
  response.headers.set("access-control-expose-headers", "x-tarvo-api-request-id");
  response.headers.set("access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
}

// The answers over the server state read only its access settings: each forwards to the settings' form.

net::ServerResponse error_response(std::uint16_t status, const WebServerConfig& access,
                                   const net::HttpHeaders& request_headers, const ApiErrorBody& body) {
  // Adds no request id, as it is also the inner step of api_json_response, which adds the id
  // itself.
  net::ServerResponse r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = body.to_json();
  // The wait in the header too, as a client of HTTP reads it.
  if (body.retry_after_seconds) r.headers.set("retry-after", std::to_string(*body.retry_after_seconds));
  add_cors_headers(r, access, request_headers);
  return r;
}

net::ServerResponse error_message_response(std::uint16_t status, const WebServerConfig& access,
                                           const net::HttpHeaders& request_headers, std::string message) {
  ApiErrorBody body;
  // Code, wait and details stay unset, so the JSON has "error" as its sole member.
  body.error = std::move(message);
  return error_response(status, access, request_headers, body);
}

net::ServerResponse api_json_response(const WebServerConfig& access, const net::HttpHeaders& request_headers,
                                      const ApiResult<nlohmann::json>& result) {
  net::ServerResponse r;
  if (result) {
    r.status = 200;
    r.headers.set("content-type", "application/json");
    r.body = to_json_text(*result);
    add_cors_headers(r, access, request_headers);
  } else {
    // error_response has already added the CORS headers, so only the success branch calls
    // add_cors_headers. The request id is added once, below, for both branches.
    r = error_response(result.error().http_status(), access, request_headers, ApiErrorBody::from(result.error()));
  }
  return with_request_id(std::move(r), request_id_from_headers(request_headers));
}

net::ServerResponse api_json_text_response(const WebServerConfig& access,
                                           const net::HttpHeaders& request_headers,
                                           ApiResult<std::string> text) {
  if (!text) return api_json_response(access, request_headers, tl::unexpected(std::move(text.error())));
  // A null value is answered first to get the status and headers of a JSON answer, then its body
  // "null" is replaced. This works because none of the headers set on the way depends on the body,
  // so a header that did, such as a length, could not be added there.
  net::ServerResponse response = api_json_response(access, request_headers, nlohmann::json(nullptr));
  response.body = std::move(*text);
  return response;
}

net::ServerResponse api_ordered_json_response(const WebServerConfig& access,
                                              const net::HttpHeaders& request_headers,
                                              const ApiResult<nlohmann::ordered_json>& result) {
  if (!result) return api_json_response(access, request_headers, tl::unexpected(result.error()));
  // Written to text while still ordered: passing the value on as plain json would sort its
  // members.
  return api_json_text_response(access, request_headers, to_json_text(*result));
}

net::ServerResponse cors_status_response(std::uint16_t status, const WebServerConfig& access,
                                         const net::HttpHeaders& request_headers, std::string body) {
  // The request id is not echoed here; a caller that wants it wraps the answer in with_request_id.
  net::ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  add_cors_headers(r, access, request_headers);
  return r;
}

net::ServerResponse error_response(std::uint16_t status, const WebServerState& state,
                                   const net::HttpHeaders& request_headers, const ApiErrorBody& body) {
  // Passing state.config selects the overload for the settings; passing the state itself would
  // call this function again without end.
  return error_response(status, state.config, request_headers, body);
}

net::ServerResponse error_message_response(std::uint16_t status, const WebServerState& state,
                                           const net::HttpHeaders& request_headers, std::string message) {
  return error_message_response(status, state.config, request_headers, std::move(message));
}

net::ServerResponse api_json_response(const WebServerState& state, const net::HttpHeaders& request_headers,
                                      const ApiResult<nlohmann::json>& result) {
  return api_json_response(state.config, request_headers, result);
}

net::ServerResponse api_json_text_response(const WebServerState& state,
                                           const net::HttpHeaders& request_headers,
                                           ApiResult<std::string> text) {
  // The text is moved through each step, so a large answer is not copied on its way into the body.
  return api_json_text_response(state.config, request_headers, std::move(text));
}

net::ServerResponse api_ordered_json_response(const WebServerState& state,
                                              const net::HttpHeaders& request_headers,
                                              const ApiResult<nlohmann::ordered_json>& result) {
  return api_ordered_json_response(state.config, request_headers, result);
}

net::ServerResponse cors_response(const WebServerState& state, const net::HttpHeaders& request_headers,
                                  std::string body) {
  net::ServerResponse r;
  r.status = 200;
  r.headers.set("content-type", "application/octet-stream");
  r.body = std::move(body);
  // This answer has no form over the settings alone, so it goes through the state's overload. Like
  // cors_status_response, it carries no request id.
  add_cors_headers(r, state, request_headers);
  return r;
}

net::ServerResponse cors_status_response(std::uint16_t status, const WebServerState& state,
                                         const net::HttpHeaders& request_headers, std::string body) {
  return cors_status_response(status, state.config, request_headers, std::move(body));
}

net::ServerResponse with_request_id(net::ServerResponse response,
                                    const std::optional<std::string>& request_id) {
  // None leaves the response as it came, so callers can pass the result of request_id_from_headers
  // straight in.
  if (request_id) response.headers.set(std::string(kRequestIdHeader), *request_id);
  return response;
}

// ---- request-body helpers ----

}  // namespace tarvo::web_api
