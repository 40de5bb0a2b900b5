/*
 * Decides whether a request came through the public tunnel and whether it may reach the next
 * handler. The guard takes one snapshot of the live state and uses it for both the matching and
 * the Access assertion rule, so a change made while it awaits the verifier cannot mix two states
 * in one decision. A paired session comes last, read from the cookie and looked up under the
 * session mutex in the map that the pairing handlers fill.
 */
#include "web_api/remote_access/remote_access_gate.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/unicode.h"
#include "web_api/remote_access/remote_access_assertion.h"

namespace tarvo::web_api {

namespace {

// Folds ASCII letters alone and ignores the locale, which std::tolower would consult.
char ascii_fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool has_cloudflare_headers(const net::HttpHeaders& headers) {
  return headers.contains("cf-connecting-ip") || headers.contains("cf-ray") || headers.contains("cf-visitor");
}

bool header_equals_ignore_case(const net::HttpHeaders& headers, std::string_view name,
                               std::string_view expected) {
  auto value = headers.get(name);
  // The length test also keeps the loop below in range, since it indexes the header value by the
  // length of `expected`.
  if (!value || !unicode::visible_ascii_or_tab(*value) || value->size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (ascii_fold((*value)[i]) != ascii_fold(expected[i])) return false;
  }
  return true;
}

bool matches_remote_access(const net::HttpHeaders& headers, const std::optional<RemoteAccessState>& state) {
  if (!state) return false;
  // One match is enough: a request whose Host is a local name still counts as remote when it
  // carries one of the two Cloudflare headers.
  return header_equals_ignore_case(headers, "origin", state->public_origin) ||
         header_equals_ignore_case(headers, "host", state->public_host) ||
         header_equals_ignore_case(headers, "x-forwarded-host", state->public_host) ||
         headers.contains("cf-connecting-ip") || headers.contains("cf-ray");
}

bool is_remote_request(const net::HttpHeaders& headers, const WebServerState& state) {
  return matches_remote_access(headers, state.remote_access_snapshot());
}

std::optional<std::string> remote_session_cookie(const net::HttpHeaders& headers) {
  auto value = headers.get("cookie");
  if (!value || !unicode::visible_ascii_or_tab(*value)) return std::nullopt;
  const std::string prefix = fmt::format("{}=", kRemoteSessionCookie);
  std::string_view rest = *value;
  for (;;) {
    // Without a further ";" the position is npos and substr takes the whole rest, so the last
    // piece is examined before the loop ends. With "a=1; __Host-tarvo-remote=ab" the first pass
    // sees "a=1" and the second returns "ab".
    const auto semi = rest.find(';');
    std::string_view piece = unicode::trim_ascii(rest.substr(0, semi));
    // The prefix ends in "=", so a cookie whose name merely starts with this one does not match; a
    // shorter piece gives a shorter view and compares unequal.
    if (piece.substr(0, prefix.size()) == prefix) {
      piece.remove_prefix(prefix.size());
      if (piece.empty()) return std::nullopt;
      return std::string(piece);
    }
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

bool remote_session_is_valid(WebServerState& state, const std::string& session_id, SteadyInstant now) {
  std::lock_guard lock(state.remote_sessions_mutex);
  auto found = state.remote_sessions.find(session_id);
  if (found == state.remote_sessions.end()) return false;
  // A creation time later than `now` counts as age zero instead of a negative age.
  const auto age = now > found->second ? now - found->second : SteadyInstant::duration::zero();
  // The cast drops fractions: 43199.9 seconds becomes 43199 and is still valid, 43200 is not.
  if (std::chrono::duration_cast<std::chrono::seconds>(age) < kRemoteSessionLifetime) return true;
  state.remote_sessions.erase(found);
  return false;
}

bool remote_session_is_valid(WebServerState& state, const std::string& session_id) {
  return remote_session_is_valid(state, session_id, std::chrono::steady_clock::now());
}

net::ServerResponse remote_access_denied_response(std::uint16_t status, std::string_view message) {
  nlohmann::ordered_json body;
  body["code"] = "REMOTE_ACCESS_DENIED";
  body["error"] = std::string(message);
  net::ServerResponse response;
  response.status = status;
  response.headers.set("content-type", "application/json");
  response.body = body.dump();
  return response;
}

std::string gate_request_path(const net::ServerRequest& request) {
  // The mount prefix is put back so the guard compares full paths: "/api" and "/health?x=1" give
  // "/api/health".
  std::string path = request.nest_path + request.path;
  if (const auto q = path.find('?'); q != std::string::npos) path.resize(q);
  if (path.empty()) path = "/";
  return path;
}

async::Task<net::ServerResponse> remote_access_guard(std::shared_ptr<WebServerState> state,
                                                     std::shared_ptr<AccessAssertionVerifier> assertions,
                                                     net::ServerRequest request, net::RouteNext next) {
  const std::optional<RemoteAccessState> live = state->remote_access_snapshot();
  // With no live state there is nothing to match against. While a start is in progress, Cloudflare
  // headers alone mark a request as tunnelled and get 503, as it would otherwise pass as a local
  // one.
  if (!live) {
    if (state->remote_access_starting.load() && has_cloudflare_headers(request.headers))
      co_return remote_access_denied_response(503, "remote access is starting");
    co_return co_await next(std::move(request));
  }
  if (!matches_remote_access(request.headers, live)) co_return co_await next(std::move(request));

  if (live->cloudflare_access_protected) {
    auto assertion = request.headers.get("cf-access-jwt-assertion");
    // Starts as refused, so a missing, unreadable or blank assertion, or a missing verifier, ends
    // in the 401 below.
    bool verified = false;
    if (assertion && unicode::visible_ascii_or_tab(*assertion) && !unicode::trim_ascii(*assertion).empty() &&
        assertions) {
      std::string token(unicode::trim_ascii(*assertion));
      verified = co_await assertions->verify(std::move(token));
    }
    if (!verified) co_return remote_access_denied_response(401, "Cloudflare Access assertion required");
  }

  const std::string path = gate_request_path(request);
  // The session path must stay open, because the POST that issues the cookie goes there and no
  // unpaired browser could otherwise pair. These exemptions come after the assertion check, so a
  // protected host still demands an assertion for them.
  if (path == "/api/health" || path == "/api/v1/remote/session" || path.rfind("/api/", 0) != 0)
    co_return co_await next(std::move(request));

  if (auto cookie = remote_session_cookie(request.headers);
      cookie && remote_session_is_valid(*state, *cookie))
    co_return co_await next(std::move(request));
  co_return remote_access_denied_response(401, "remote pairing required");
}

}  // namespace tarvo::web_api
