#pragma once
// A small HTTP router over the server core: paths with literal segments, "{param}" segments and a final
// "{*rest}" segment, matched on the raw (percent-encoded) path. At every segment a literal beats a parameter,
// which beats a catch-all; when the preferred branch fails further down, the next one is tried. The path
// decides the route; the method then picks its handler: GET also answers HEAD, and a method the route
// does not bind is answered 405 with an Allow header. A path no route matches is answered 404 with an empty
// body. Layers wrap the whole dispatch (the fallback included); the last one added runs first.
//
//   Router r;
//   r.route("/api/health", "GET", get_health);
//   r.route("/{*path}", "GET", get_static_path);   // params: {"path", "assets/app.js"}
//   r.nest("/api/v1", v1);                         // v1's "/runs/{run_id}" answers "/api/v1/runs/{run_id}"
//   r.layer(guard);                                // guard(request, next)
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task_fwd.h"
#include "net/http_server.h"

namespace tarvo::net {

using RouteHandler = std::function<async::Task<ServerResponse>(ServerRequest)>;
using RouteNext = std::function<async::Task<ServerResponse>(ServerRequest)>;
using RouteLayer = std::function<async::Task<ServerResponse>(ServerRequest, RouteNext)>;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Binds `method` ("GET", "POST", ...) on `pattern`. A method bound twice on one path, a pattern that
  // is not well formed (no leading "/", a "{*rest}" before the end, an empty name) and one whose parameter
  // names differ from a route already sharing its position are refused with an error (nothing is bound).
  Status route(const std::string& pattern, const std::string& method, RouteHandler handler);
  // Every route of `inner`, each under `prefix` followed by its own path ("/" becomes `prefix` itself).
  // The inner handlers see the request's path without the prefix ("/" when nothing is left), and the
  // prefix is appended to the request's nest_path.
  Status nest(const std::string& prefix, const Router& inner);
  void layer(RouteLayer layer);

  // Dispatches one request through the layers; the request's params are set to the matched route's.
  async::Task<ServerResponse> handle(ServerRequest request) const;
  // A handler for serve_http that shares this router's routes (the router may go away meanwhile).
  HttpHandler handler() const;

  // The matched pattern and raw params of `path`, for callers that inspect the table.
  struct Match {
    std::string pattern;
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> methods;
  };
  std::optional<Match> match(std::string_view path) const;

  struct Table;

 private:
  std::shared_ptr<Table> table_;
};

// Percent-decodes `text` byte for byte ("%2F" -> "/"); "+" stays "+". A "%" not followed by two hex
// digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace tarvo::net
