/*
 * Keeps routes in a tree of path segments and sends each request through the layers, then down the
 * tree to a handler. Adding a route walks or grows the tree one segment at a time and also records
 * the route in a flat list, from which another router can copy it. A request enters at handle() or
 * handler(), passes the layers, and reaches dispatch(), where find() picks the node and the method
 * picks the handler. The table is read without a lock, so routes and layers must be in place
 * before another thread dispatches.
 */
#include "net/router.h"

#include <map>

#include "common/async/task.h"
#include "common/percent_coding.h"

namespace tarvo::net {

namespace {

struct Node {
  // The transparent comparator lets find() look up a string_view segment without building a
  // string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> rest;  // a catch-all leaf
  std::string rest_name;
  std::string pattern;  // set when a route ends here
  // In binding order, which is also the order of the Allow header; route() keeps the method names
  // unique.
  std::vector<std::pair<std::string, RouteHandler>> methods;
};

// The views point into `path`, which must outlive them. "/a/b" gives {"a", "b"}, and "/a/" gives
// {"a", ""}, so a trailing slash makes a different path; "/" and "" give no segments and stand for
// the root.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path == "/") return out;
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string join_rest(const std::vector<std::string_view>& segments, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < segments.size(); ++i) {
    if (i > from) out += '/';
    out += segments[i];
  }
  return out;
}

// Depth-first search with backtracking. On failure `params` is left as it was received, which lets
// the caller go on to its next branch.
const Node* find(const Node& node, const std::vector<std::string_view>& segments, std::size_t at,
                 std::vector<std::pair<std::string, std::string>>& params) {
  // A node without methods exists only as a step towards longer patterns, so ending on it is no
  // match.
  if (at == segments.size()) return node.methods.empty() ? nullptr : &node;
  const auto seg = segments[at];
  if (auto it = node.literals.find(seg); it != node.literals.end()) {
    if (auto* hit = find(*it->second, segments, at + 1, params)) return hit;
  }
  // With "/{id}/x" and "/{*p}" bound, "/7/y" first enters `id`, fails at "y", drops that parameter
  // and then matches the catch-all with p = "7/y".
  if (node.param && !seg.empty()) {
    params.emplace_back(node.param_name, std::string(seg));
    if (auto* hit = find(*node.param, segments, at + 1, params)) return hit;
    params.pop_back();
  }
  if (node.rest) {
    auto rest = join_rest(segments, at);
    // A catch-all needs some text: "/a/" does not match "/a/{*p}", because the joined rest is
    // empty.
    if (!rest.empty() && !node.rest->methods.empty()) {
      params.emplace_back(node.rest_name, std::move(rest));
      return node.rest.get();
    }
  }
  return nullptr;
}

}  // namespace

struct Router::Table {
  Node root;
  std::vector<RouteLayer> layers;  // in the order added
  // Every route as added, so that nest() can copy them.
  struct Entry {
    std::string pattern;
    std::string method;
    RouteHandler handler;
  };
  std::vector<Entry> entries;

  ServerResponse plain(std::uint16_t status) const {
    ServerResponse r;
    r.status = status;
    return r;
  }

  async::Task<ServerResponse> dispatch(ServerRequest request) const {
    std::vector<std::pair<std::string, std::string>> params;
    const Node* node = find(root, split_segments(request.path), 0, params);
    if (!node) co_return plain(404);
    const RouteHandler* chosen = nullptr;
    const RouteHandler* get = nullptr;
    for (const auto& [m, h] : node->methods) {
      if (m == request.method) chosen = &h;
      if (m == "GET") get = &h;
    }
    // The request still says HEAD when the GET handler gets it; without a GET binding `chosen`
    // stays null and the answer is 405.
    if (!chosen && request.method == "HEAD") chosen = get;
    if (!chosen) {
      ServerResponse r = plain(405);
      bool head_bound = false;
      // Found out beforehand so that HEAD is listed once: GET and POST give "GET,HEAD,POST", while
      // a bound HEAD appears at its own place.
      for (const auto& [m, h] : node->methods) head_bound = head_bound || m == "HEAD";
      std::string allow;
      for (const auto& [m, h] : node->methods) {
        if (!allow.empty()) allow += ',';
        allow += m;
        if (m == "GET" && !head_bound) allow += ",HEAD";
      }
      r.headers.set("allow", allow);
      co_return r;
    }
    request.params = std::move(params);
    co_return co_await (*chosen)(std::move(request));
  }

  // `depth` counts the layers still to run. With A then B added, run(2) calls B, whose next is
  // run(1) and calls A, whose next is run(0), the dispatch. A layer that does not call its next
  // answers the request itself.
  async::Task<ServerResponse> run(std::size_t depth, ServerRequest request) const {
    if (depth == 0) co_return co_await dispatch(std::move(request));
    const RouteLayer& layer = layers[depth - 1];
    // Captures the bare table pointer, so whoever starts run() has to keep the table alive until
    // the task ends.
    RouteNext next = [this, depth](ServerRequest r) { return run(depth - 1, std::move(r)); };
    co_return co_await layer(std::move(request), std::move(next));
  }
};

Router::Router() : table_(std::make_shared<Table>()) {}
Router::~Router() = default;
// Moving takes the table along: a moved-from router has none and can only be destroyed or assigned
// to.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Status Router::route(const std::string& pattern, const std::string& method, RouteHandler handler) {
  if (pattern.empty() || pattern.front() != '/') return fail("route path must begin with \"/\": " + pattern);
  auto segments = split_segments(pattern);
  Node* node = &table_->root;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto seg = segments[i];
    // Braces count only around a whole segment; "{id}.json" is a literal.
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      auto name = seg.substr(1, seg.size() - 2);
      if (!name.empty() && name.front() == '*') {
        name.remove_prefix(1);
        if (name.empty() || i + 1 != segments.size())
          return fail("catch-all must be the last segment and named: " + pattern);
        if (!node->rest) {
          node->rest = std::make_unique<Node>();
          node->rest_name = std::string(name);
        } else if (node->rest_name != name) {
          return fail("conflicting catch-all names in " + pattern);
        }
        node = node->rest.get();
        continue;
      }
      if (name.empty()) return fail("parameter without a name in " + pattern);
      // One position holds one parameter node, so every route through it must use the same name.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(name);
      } else if (node->param_name != name) {
        return fail("conflicting parameter names in " + pattern);
      }
      node = node->param.get();
      continue;
    }
    auto it = node->literals.find(seg);
    if (it == node->literals.end()) it = node->literals.emplace(std::string(seg), std::make_unique<Node>()).first;
    node = it->second.get();
  }
  for (const auto& [m, h] : node->methods)
    if (m == method) return fail("method " + method + " bound twice on " + pattern);
  // Routes that meet at one node have equal literals and names, hence the same pattern text, and
  // this assignment changes nothing for a second method.
  node->pattern = pattern;
  node->methods.emplace_back(method, handler);
  table_->entries.push_back({pattern, method, std::move(handler)});
  return Status{};
}

// Copies the routes `inner` has now; its layers are not taken over, nor are routes added to it
// later. The first refused route stops the copying, and those before it stay bound.
Status Router::nest(const std::string& prefix, const Router& inner) {
  for (const auto& e : inner.table_->entries) {
    std::string full = e.pattern == "/" ? prefix : prefix + e.pattern;
    // The inner handler sees the path below the prefix, as if it were mounted at the root.
    RouteHandler nested = [prefix, handler = e.handler](ServerRequest request) {
      std::string_view rest(request.path);
      if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
      // `rest` views request.path, so the new string is built before the assignment. When nested
      // twice, the outer wrapper runs first: "/api/v1/runs" becomes "/v1/runs", then "/runs", and
      // nest_path grows to "/api/v1".
      request.path = rest.empty() ? "/" : std::string(rest);
      request.nest_path += prefix;
      return handler(std::move(request));
    };
    if (auto s = route(full, e.method, std::move(nested)); !s) return s;
  }
  return Status{};
}

void Router::layer(RouteLayer layer) { table_->layers.push_back(std::move(layer)); }

async::Task<ServerResponse> Router::handle(ServerRequest request) const {
  // This copy lives in the coroutine frame and keeps the table alive for the layers' next
  // functions, even if the router goes away meanwhile.
  auto table = table_;
  co_return co_await table->run(table->layers.size(), std::move(request));
}

HttpHandler Router::handler() const {
  auto table = table_;
  return [table](ServerRequest request) -> async::Task<ServerResponse> {
    co_return co_await table->run(table->layers.size(), std::move(request));
  };
}

std::optional<Router::Match> Router::match(std::string_view path) const {
  std::vector<std::pair<std::string, std::string>> params;
  const Node* node = find(table_->root, split_segments(path), 0, params);
  if (!node) return std::nullopt;
  Match m;
  m.pattern = node->pattern;
  m.params = std::move(params);
  // The methods as bound; the HEAD that a GET route also answers is not added.
  for (const auto& [method, h] : node->methods) m.methods.push_back(method);
  return m;
}

std::string percent_decode(std::string_view text) { return *tarvo::percent_decode(text); }

}  // namespace tarvo::net
