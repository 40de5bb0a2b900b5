#pragma once
// The table of the versioned API: every route under /api/v1 bound to its handler, one path at a time with
// all its methods and (but for the previews route) the OPTIONS preflight. The table is built before the
// server state exists; with_state() puts it into service over that state, and the outer router mounts the
// result under "/api/v1".
//
//   auto v1 = build_v1_router(state->config, shares);          // fails only on a broken table
//   auto router = v1->with_state(state);                        // net::Router, handlers bound to state
//   outer.nest("/api/v1", *router);
//
// A route whose owner is not in the build yet is bound under its final handler name to a placeholder that
// checks the origin and answers 501 {"error":"not implemented","code":"not_implemented"}.
#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "net/http_server.h"
#include "net/router.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"
#include "web_api/share/conversation_share_service.h"

namespace tarvo::web_api {

using V1Handler =
    std::function<async::Task<net::ServerResponse>(std::shared_ptr<WebServerState>, net::ServerRequest)>;

struct V1Method {
  std::string method;        // "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"
  std::string handler_name;  // "get_conversations_archived"; "preflight_response" for OPTIONS
  V1Handler handler;
};

// One method-route as the table holds it (paths relative to /api/v1).
struct V1Binding {
  std::string path;
  std::string method;
  std::string handler_name;
  bool operator==(const V1Binding&) const = default;
};

// The state of the seven conversation-share routes: a copy of the access settings, so their origin check
// knows nothing of a live remote-access tunnel, and the share service.
struct ShareRouteState {
  WebAccessSettings access;
  std::shared_ptr<ConversationShareService> shares;
};
using ShareHandler =
    std::function<async::Task<net::ServerResponse>(std::shared_ptr<ShareRouteState>, net::ServerRequest)>;
// A share handler with its state given, fit for a table over the server state (which it ignores).
V1Handler with_share_state(std::shared_ptr<ShareRouteState> state, ShareHandler handler);

// ---- the guards a binding declares, run before its handler ----
//
// In the one order the routes keep: the path parameters in the order named, then the query or body
// (route_inputs.h), then the origin rule, then the account. The first that fails is the answer.
//
//   api<BodyOf<SaveAsRequest>>("POST", "post_items_save_as", post_items_save_as, "item_id")
//   async::Task<ServerResponse> post_items_save_as(StatePtr, ServerRequest, RouteInputs<BodyOf<SaveAsRequest>, 1> in);

enum class OriginRule {
  Api,   // refuse_disallowed_origin: the allowed origins and the live tunnel's
  None,  // no origin check before the handler
};
// What must be up before the handler runs, else a 422 JSON answer.
enum class AccountRule {
  Any,
  Started,   // the application state (state->api), else "未登录" (kNotSignedInText)
  Live,      // the same, else "Web API service stopped": the routes whose runs live in that state
  SignedIn,  // the application state and its user storage (core(*state->api).user_storage), else "未登录"
};
struct Guards {
  OriginRule origin = OriginRule::Api;
  AccountRule account = AccountRule::Any;
  // A check of the route's own made after its inputs and before the origin rule: its answer, or none.
  std::optional<net::ServerResponse> (*before_origin)(const WebServerState&, const net::ServerRequest&) = nullptr;
  // A NUL anywhere in the request (its path, query or body) is refused after the account rule, 422
  // kNulPathText: what a route stores (a path, an address, a command) the system would read only up to it,
  // and a route that forgot to say it takes one would store it cut. Only a route whose strings are free
  // text (a message, a prompt, a diagnostic) or that refuses a NUL with its own text turns it off.
  bool takes_paths = true;
};

// The same guards for a route that takes a file-system path (every route, unless turned off).
constexpr Guards taking_paths(Guards guards) {
  guards.takes_paths = true;
  return guards;
}
inline constexpr Guards kTakesPaths = taking_paths(Guards{});

// The same guards for a route whose strings are free text, or that checks a NUL in its paths itself.
constexpr Guards taking_free_text(Guards guards) {
  guards.takes_paths = false;
  return guards;
}
inline constexpr Guards kFreeText = taking_free_text(Guards{});

// Whether the request carries a NUL: percent-encoded in its path or query, or in a string (or key) of its
// JSON body.
bool request_holds_nul(const net::ServerRequest& request);

inline constexpr Guards kNeedsState{OriginRule::Api, AccountRule::Started};
inline constexpr Guards kNeedsLiveState{OriginRule::Api, AccountRule::Live};
inline constexpr Guards kNeedsSignIn{OriginRule::Api, AccountRule::SignedIn};

// The share routes' origin check: is_allowed_origin alone, so the live tunnel's public origin is refused.
std::optional<net::ServerResponse> refuse_share_origin(const ShareRouteState& state, const net::ServerRequest& request);

class V1Router;

// One method's binding: an unguarded handler (api() and api_with() in web_api/http/v1_guards.h put one behind
// the API origin rule or the given guards).
V1Method bound(std::string method, std::string name, V1Handler handler);
// A route whose owner is not in the build yet: 501 after the API origin rule.
V1Method stub(std::string method, std::string name);

class V1Router {
 public:
  V1Router();
  V1Router(V1Router&&) noexcept;
  V1Router& operator=(V1Router&&) noexcept;
  ~V1Router();

  // Registers one path with all its methods and its OPTIONS preflight: the main routes' one, or the one
  // given. Refused as route() refuses; the first failure is kept for status().
  void path(const std::string& path, std::vector<V1Method> methods, V1Handler preflight = {});
  // The same without a preflight.
  void raw_path(const std::string& path, std::vector<V1Method> methods);
  // The first failure of path() or raw_path(), if any.
  Status status() const { return status_; }

  // Registers one path with all its methods. Refused, with nothing registered: a path already in the
  // table, a method given twice, a malformed pattern, or one that conflicts with a registered pattern
  // (another parameter name at the same position).
  Status route(const std::string& path, std::vector<V1Method> methods);
  // Moves every path of `other` into this table; refused as route() refuses each of them.
  Status merge(V1Router other);

  // Every method-route, paths in registration order and methods as given.
  std::vector<V1Binding> bindings() const;
  std::size_t path_count() const { return paths_.size(); }

  // The table as a router whose handlers get `state`.
  Result<net::Router> with_state(std::shared_ptr<WebServerState> state) const;
  // The same routes added to `router`.
  Status bind_into(net::Router& router, std::shared_ptr<WebServerState> state) const;

 private:
  struct Path {
    std::string path;
    std::vector<V1Method> methods;
  };
  std::vector<Path> paths_;
  Status status_;
  // The same patterns with empty handlers: the matching tree refuses conflicting patterns as they come.
  net::Router shape_;
};

// The handler name of a method-route: the method in lower case, the literal segments with "-" as "_"
// joined by "_", and "_by_" + the last parameter's name when the path ends in one.
// ("DELETE", "/mcp-servers/{server_name}") -> "delete_mcp_servers_by_server_name".
std::string v1_handler_name(std::string_view method, std::string_view path);

// The full table: 173 paths and 203 method-routes in a beta build, 172 and 201 otherwise; the beta choice
// is is_beta_version().
Result<V1Router> build_v1_router(WebAccessSettings access, std::shared_ptr<ConversationShareService> shares);
Result<V1Router> build_v1_router(WebAccessSettings access, std::shared_ptr<ConversationShareService> shares,
                                 bool beta_build);

// 501 {"error":"not implemented","code":"not_implemented"}, with the CORS headers and request id, after the
// origin check (the main routes' check, which knows the live tunnel; the share routes' one, which does not).
async::Task<net::ServerResponse> v1_not_implemented(std::shared_ptr<WebServerState> state,
                                                    net::ServerRequest request);
async::Task<net::ServerResponse> v1_share_not_implemented(std::shared_ptr<ShareRouteState> state,
                                                          net::ServerRequest request);

}  // namespace tarvo::web_api
