/*
 * Builds the v1 route table in two steps: paths are first collected with handlers that know no
 * main state, and bind_into later ties each handler to a WebServerState and registers it with a
 * net::Router. Additions to the table pass through route, which checks a path completely before
 * storing it. path and raw_path remember the first failure in status_, whereas merge returns its
 * own. At request time guard_detail::refuse decides whether a guarded handler's request is turned
 * away, and the two "not implemented" handlers make their own origin check.
 */
#include "web_api/http/v1_router.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "server/skills/shell_open.h"
#include "web_api/api_core.h"
#include "web_api/http/api_error.h"
#include "web_api/http/v1_guards.h"
#include "web_api/http/web_router.h"

namespace tarvo::web_api {

namespace {

// Fills the handler slot when route tries a pattern on shape_. Requests are served by the handlers
// that bind_into registers.
async::Task<net::ServerResponse> no_answer(net::ServerRequest) { co_return net::ServerResponse{}; }

// The braces must enclose the whole segment: "{id}" is a parameter, "a{id}" is not.
bool is_parameter(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

ApiError not_implemented_error() { return ApiError::with_status("not implemented", "not_implemented", 501); }

async::Task<net::ServerResponse> main_preflight(std::shared_ptr<WebServerState> state, net::ServerRequest request) {
  co_return preflight_response(*state, request.headers);
}

// Started and Live pass on the same condition and differ only in the error that refuse picks when
// it fails. SignedIn also needs the core's user storage. The final return covers a value outside
// the enumerators.
bool account_ready(AccountRule rule, const WebServerState& state) {
  switch (rule) {
    case AccountRule::Any:
      return true;
    case AccountRule::Started:
    case AccountRule::Live:
      return state.api != nullptr;
    case AccountRule::SignedIn:
      return state.api && core(*state.api).user_storage;
  }
  return false;
}

// Looks at text that is still percent-encoded. An encoded percent sign doesn't match: "%2500"
// contains no "%00".
bool has_encoded_nul(std::string_view text) { return text.find("%00") != std::string_view::npos; }

// Descends through objects and arrays, testing member names as well as values. Numbers, booleans
// and null hold no text and give false.
bool json_holds_nul(const nlohmann::json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items())
      if (key.find('\0') != std::string::npos || json_holds_nul(member)) return true;
    return false;
  }
  if (value.is_array()) {
    for (const auto& member : value)
      if (json_holds_nul(member)) return true;
  }
  return false;
}

}  // namespace

bool request_holds_nul(const net::ServerRequest& request) {
  if (has_encoded_nul(request.path) || has_encoded_nul(request.nest_path)) return true;
  if (request.query && has_encoded_nul(*request.query)) return true;
  // A JSON text holds a NUL only as the escape \u0000: the body is parsed only when that text is in it.
  if (request.body.find("\\u0000") == std::string::npos) return false;
  // The text search alone would be too strict: an escaped backslash followed by u0000 contains the
  // same characters but decodes to no NUL. Parsing is set not to throw, and a malformed body
  // counts as holding none.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  return !body.is_discarded() && json_holds_nul(body);
}

// The share counterpart of the origin step in guard_detail::refuse: it judges by the share's own
// `access` state, and its refusal carries the request's id.
std::optional<net::ServerResponse> refuse_share_origin(const ShareRouteState& state,
                                                       const net::ServerRequest& request) {
  if (is_allowed_origin(request.headers, state.access)) return std::nullopt;
  return with_request_id(error_message_response(403, state.access, request.headers, "origin forbidden"),
                         request_id_from_headers(request.headers));
}

// The first guard that answers wins, so the order shows in the response: a disallowed origin gets
// its origin refusal whatever the account's state. The NUL check comes last because it may parse
// the whole body, which is spared for requests refused earlier. nullopt means the handler may run.
std::optional<net::ServerResponse> guard_detail::refuse(const Guards& guards, const WebServerState& state,
                                                        const net::ServerRequest& request) {
  if (guards.before_origin)
    if (auto answered = guards.before_origin(state, request)) return answered;
  if (guards.origin == OriginRule::Api)
    if (auto refused = refuse_disallowed_origin(state, request.headers)) return refused;
  if (!account_ready(guards.account, state)) {
    // Any never gets here, as account_ready accepts it at once. Live reports a stopped service;
    // Started and SignedIn report a missing sign-in.
    ApiError refusal = guards.account == AccountRule::Live ? service_stopped_error() : not_signed_in_error();
    return api_json_response(state, request.headers, tl::unexpected(std::move(refusal)));
  }
  if (guards.takes_paths && request_holds_nul(request))
    return api_json_response(state, request.headers,
                             tl::unexpected(unprocessable_error(std::string(server::skills::kNulPathText))));
  return std::nullopt;
}

V1Method bound(std::string method, std::string name, V1Handler handler) {
  return V1Method{std::move(method), std::move(name), std::move(handler)};
}

// Needs no guards around it, since v1_not_implemented checks the origin itself.
V1Method stub(std::string method, std::string name) {
  return bound(std::move(method), std::move(name), v1_not_implemented);
}

// Adapts a share handler to the common V1Handler signature: the main state passed per request is
// ignored and the captured share state is used instead.
V1Handler with_share_state(std::shared_ptr<ShareRouteState> state, ShareHandler handler) {
  return [state = std::move(state), handler = std::move(handler)](std::shared_ptr<WebServerState>,
                                                                  net::ServerRequest request) {
    return handler(state, std::move(request));
  };
}

V1Router::V1Router() = default;
V1Router::V1Router(V1Router&&) noexcept = default;
V1Router& V1Router::operator=(V1Router&&) noexcept = default;
V1Router::~V1Router() = default;

// Every check comes before the push_back, so a failing path never enters paths_. This first
// comparison catches only identical text; patterns spelled differently are left to shape_.
Status V1Router::route(const std::string& path, std::vector<V1Method> methods) {
  for (const auto& known : paths_)
    if (known.path == path) return fail("route path registered twice: " + path);
  std::set<std::string> seen;
  for (const auto& m : methods) {
    // Also catches a list that names OPTIONS itself and is then given to path, which appends
    // another.
    if (!seen.insert(m.method).second) return fail("method " + m.method + " bound twice on " + path);
    if (!m.handler) return fail("method " + m.method + " on " + path + " has no handler");
  }
  if (methods.empty()) return fail("route path without methods: " + path);
  // The shape check of the first method decides for all: they share the pattern.
  for (const auto& m : methods)
    if (auto s = shape_.route(path, m.method, no_answer); !s) return fail(s.error().context("route table"));
  paths_.push_back(Path{path, std::move(methods)});
  return Status{};
}

// An empty `preflight` selects main_preflight. Use raw_path for a path that should get no
// automatic OPTIONS entry.
void V1Router::path(const std::string& path, std::vector<V1Method> methods, V1Handler preflight) {
  methods.push_back(V1Method{"OPTIONS", "preflight_response", preflight ? std::move(preflight) : main_preflight});
  raw_path(path, std::move(methods));
}

void V1Router::raw_path(const std::string& path, std::vector<V1Method> methods) {
  // The first failure sticks: later registrations are skipped, so status_ keeps naming the
  // original cause.
  if (status_) status_ = route(path, std::move(methods));
}

// Calls route rather than path because the other table's lists already hold the OPTIONS entries
// that path added; a second one would be refused as bound twice. It stops at the first failure,
// and paths merged before that stay.
Status V1Router::merge(V1Router other) {
  for (auto& p : other.paths_)
    if (auto s = route(p.path, std::move(p.methods)); !s) return s;
  return Status{};
}

std::vector<V1Binding> V1Router::bindings() const {
  std::vector<V1Binding> out;
  for (const auto& p : paths_)
    for (const auto& m : p.methods) out.push_back(V1Binding{p.path, m.method, m.handler_name});
  return out;
}

Result<net::Router> V1Router::with_state(std::shared_ptr<WebServerState> state) const {
  net::Router router;
  if (auto s = bind_into(router, std::move(state)); !s) return fail(s.error());
  return router;
}

// Handlers are copied out of the table, so the same table can be bound again to another state.
// After a failure, the router keeps the routes added up to then; with_state discards its router in
// that case.
Status V1Router::bind_into(net::Router& router, std::shared_ptr<WebServerState> state) const {
  for (const auto& p : paths_) {
    for (const auto& m : p.methods) {
      auto bound = [state, handler = m.handler](net::ServerRequest request) {
        return handler(state, std::move(request));
      };
      if (auto s = router.route(p.path, m.method, std::move(bound)); !s) return fail(s.error());
    }
  }
  return Status{};
}

// For example, POST on /items/{item_id}/save-as gives "post_items_save_as", and GET on
// /items/{item_id} gives "get_items_by_item_id". A parameter shows only in last place, so /a/{x}/b
// and /a/b get the same name for the same method.
std::string v1_handler_name(std::string_view method, std::string_view path) {
  std::string out;
  for (char c : method) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string_view last;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    // Stops at the slash and leaves it for the next turn, which also skips doubled slashes.
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash);
    last = segment;
    if (is_parameter(segment)) continue;
    out += '_';
    for (char c : segment) out += c == '-' ? '_' : c;
  }
  if (is_parameter(last)) {
    std::string_view name = last.substr(1, last.size() - 2);
    // A catch-all such as "{*rest}" loses its star and ends in "_by_rest".
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);
    out += "_by_";
    out += name;
  }
  return out;
}

// The origin is judged before the 501, so a disallowed page gets the origin refusal instead.
async::Task<net::ServerResponse> v1_not_implemented(std::shared_ptr<WebServerState> state,
                                                    net::ServerRequest request) {
  if (auto refused = refuse_disallowed_origin(*state, request.headers)) co_return std::move(*refused);
  co_return api_json_response(*state, request.headers, tl::unexpected(not_implemented_error()));
}

async::Task<net::ServerResponse> v1_share_not_implemented(std::shared_ptr<ShareRouteState> state,
                                                          net::ServerRequest request) {
  if (auto refused = refuse_share_origin(*state, request)) co_return std::move(*refused);
  co_return api_json_response(state->access, request.headers, tl::unexpected(not_implemented_error()));
}

}  // namespace tarvo::web_api
