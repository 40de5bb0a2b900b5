// The server's reading of a request head, and the router's matching of the path it gives. Properties: a
// refusal is 400 or 431; an accepted head has a target in origin form (or "*") that is its path and query
// again; every parameter the router matches is a piece of that path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/async/task.h"
#include "net/http_server.h"
#include "net/router.h"

namespace {

using tarvo::net::Router;

tarvo::async::Task<tarvo::net::ServerResponse> unused(tarvo::net::ServerRequest) { co_return tarvo::net::ServerResponse{}; }

// A table shaped like the web API's: literals, parameters, a nested router and the static catch-all.
const Router& routes() {
  static const Router table = [] {
    Router v1, outer;
    (void)v1.route("/conversations", "GET", unused);
    (void)v1.route("/conversations/{conversation_id}", "GET", unused);
    (void)v1.route("/conversations/{conversation_id}/messages", "POST", unused);
    (void)v1.route("/runs/{run_id}/cancel", "POST", unused);
    (void)v1.route("/files/{*path}", "GET", unused);
    (void)outer.route("/api/health", "GET", unused);
    (void)outer.route("/api/events", "GET", unused);
    (void)outer.nest("/api/v1", v1);
    (void)outer.route("/{*path}", "GET", unused);
    return outer;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto head = tarvo::net::parse_request_head(bytes);
  if (head.refusal && head.request) std::abort();
  if (head.refusal && head.refusal->status != 400 && head.refusal->status != 431) std::abort();
  if (!head.request) return 0;
  const auto& request = *head.request;
  if (request.target != "*" && (request.target.empty() || request.target[0] != '/')) std::abort();
  if (request.path + (request.query ? "?" + *request.query : "") != request.target) std::abort();
  if (auto match = routes().match(request.path)) {
    for (const auto& [name, value] : match->params)
      if (name.empty() || request.path.find(value) == std::string::npos) std::abort();
  }
  const std::string decoded = tarvo::net::percent_decode(request.path);
  if (decoded.size() > request.path.size()) std::abort();
  return 0;
}
