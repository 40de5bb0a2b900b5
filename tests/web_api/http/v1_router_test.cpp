/*
 * Checks the table of versioned API routes at three depths: as a list of bindings, as a routing
 * tree driven in-process, and through the real program over loopback. A table is built from access
 * settings, may be merged with further routes, is bound to a state and is then nested under
 * "/api/v1" in an outer router. The tests hold the table to its path and method counts, its
 * handler naming rule, its refusal of conflicting routes, and its answers for methods, origins and
 * preflights. Some results depend on whether the build is a beta, so the tests either force that
 * choice or ask for the version.
 */
#include "web_api/http/v1_router.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/program_version.h"
#include "storage/current_user_storage.h"
#include "web_api/api_core.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/http/web_router.h"
#include "web_api/web_api_program.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api {
namespace {

constexpr const char* kWebOrigin = "http://127.0.0.1:5173";
constexpr const char* kBoundAddr = "127.0.0.1:40000";
// The two remote origins play different parts. This one is in the settings the table is built
// from; the live tunnel's is placed on the state afterwards. Keeping them distinct shows which of
// the two a route consults.
constexpr const char* kConfiguredRemote = "https://phone.example";
constexpr const char* kLiveTunnel = "https://live-tunnel.example";

WebAccessSettings access_settings() {
  WebAccessSettings access;
  access.web_origin = kWebOrigin;
  access.bound_addr = kBoundAddr;
  access.remote_access = RemoteAccessState{kConfiguredRemote, "phone.example", "token", false};
  return access;
}

// The beta choice is passed in rather than taken from the program version, so both variants can be
// checked in one build.
V1Router full_table(bool beta) {
  auto table = build_v1_router(access_settings(), nullptr, beta);
  EXPECT_TRUE(table) << table.error().full_text();
  return std::move(*table);
}

struct Counts {
  std::size_t paths = 0, method_routes = 0, options = 0;
};

Counts count(const V1Router& router) {
  Counts c;
  c.paths = router.path_count();
  // The conditional yields one of the two counters itself, not a copy, so the increment lands in
  // the struct. Preflights are counted apart from the other methods.
  for (const auto& b : router.bindings()) (b.method == "OPTIONS" ? c.options : c.method_routes)++;
  return c;
}

TEST(V1Router, BindingListHoldsEveryPathMethodAndPreflight) {
  struct Case {
    bool beta;
    Counts want;
  };
  // The figures are paths, method routes and preflights. Previews has no preflight, so there is
  // one fewer than paths: 172 and 171. The beta table adds one path with two methods and its
  // preflight, which gives 173, 203 and 172. Adding or removing a route means changing these
  // numbers.
  const Case cases[] = {{false, {172, 201, 171}}, {true, {173, 203, 172}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.beta ? "beta" : "release");
    auto table = full_table(c.beta);
    auto got = count(table);
    EXPECT_EQ(got.paths, c.want.paths);
    EXPECT_EQ(got.method_routes, c.want.method_routes);
    EXPECT_EQ(got.options, c.want.options);

    std::map<std::string, std::set<std::string>> methods;
    for (const auto& b : table.bindings()) methods[b.path].insert(b.method);
    // The map merges equal paths while path_count counts registrations, so a path registered twice
    // would make the map the smaller of the two.
    EXPECT_EQ(methods.size(), c.want.paths) << "a path appears under two registrations";
    // Every path but previews has its preflight; previews binds GET and HEAD and nothing else.
    for (const auto& [path, set] : methods) {
      if (path == "/previews/{capability}/{*path}") {
        EXPECT_EQ(set, (std::set<std::string>{"GET", "HEAD"}));
      } else {
        EXPECT_TRUE(set.count("OPTIONS")) << path;
      }
    }
    EXPECT_EQ(methods.count("/development/environment"), c.beta ? 1u : 0u);
    // The outer router's own routes are not in the table.
    EXPECT_EQ(methods.count("/channels/remote-access"), 0u);
    EXPECT_EQ(methods.count("/remote/session"), 0u);
  }
  // The build's own choice follows its version.
  EXPECT_EQ(count(*build_v1_router(access_settings(), nullptr)).paths, is_beta_version() ? 173u : 172u);
}

TEST(V1Router, HandlerNamesFollowMethodAndPath) {
  struct Case {
    const char* method;
    const char* path;
    const char* name;
  };
  // The name is the lower-case method followed by the literal segments, with hyphens turned into
  // underscores. A parameter contributes "by_" and its name when it is the last segment and is
  // dropped elsewhere: "/inbox/{employee_id}/{entry_id}/read" becomes post_inbox_read, while
  // "/mcp-servers/{server_name}" ends in by_server_name. A final catch-all is treated like a final
  // parameter.
  const Case rule[] = {
      {"GET", "/conversations/{conversation_id}/share-draft", "get_conversations_share_draft"},
      {"DELETE", "/mcp-servers/{server_name}", "delete_mcp_servers_by_server_name"},
      {"POST", "/inbox/{employee_id}/{entry_id}/read", "post_inbox_read"},
      {"GET", "/previews/{capability}/{*path}", "get_previews_by_path"},
      {"POST", "/cloud-storage/execution-local", "post_cloud_storage_execution_local"},
      {"PATCH", "/channels/{platform}/enabled", "patch_channels_enabled"},
      {"POST", "/account/verification-codes/{method}", "post_account_verification_codes_by_method"},
  };
  for (const auto& c : rule)
    EXPECT_EQ(v1_handler_name(c.method, c.path), c.name) << c.method << " " << c.path;

  // The table binds each method-route under the name the rule gives; HEAD of previews shares GET's handler.
  auto table = full_table(true);
  // Keyed by method and path, so that the sample below can look up what the table really bound.
  std::map<std::pair<std::string, std::string>, std::string> bound;
  for (const auto& b : table.bindings()) {
    bound[{b.method, b.path}] = b.handler_name;
    if (b.method == "OPTIONS") {
      EXPECT_EQ(b.handler_name, "preflight_response") << b.path;
    } else if (b.method == "HEAD") {
      EXPECT_EQ(b.handler_name, "get_previews_by_path") << b.path;
    } else {
      EXPECT_EQ(b.handler_name, v1_handler_name(b.method, b.path)) << b.path;
    }
  }
  // The loop above compares the table with the rule, so a change in the rule would move both sides
  // together. These names are written out to hold the result itself fixed. An unbound route looks
  // up as an empty name and fails the comparison.
  const Case sample[] = {
      {"GET", "/conversations/archived", "get_conversations_archived"},
      {"DELETE", "/conversation-shares/{share_id}", "delete_conversation_shares_by_share_id"},
      {"GET", "/conversations/{conversation_id}/team/teammates/{agent_id}/transcript",
       "get_conversations_team_teammates_transcript"},
      {"DELETE", "/channels/telegram/users/{user_id}", "delete_channels_telegram_users_by_user_id"},
      {"POST", "/skills/marketplace/{package_id}/install", "post_skills_marketplace_install"},
      {"PUT", "/cloud-storage/devices/{device_id}", "put_cloud_storage_devices_by_device_id"},
      {"POST", "/network/probe", "post_network_probe"},
  };
  for (const auto& c : sample) EXPECT_EQ((bound[{c.method, c.path}]), c.name) << c.method << " " << c.path;
}

async::Task<net::ServerResponse> ok(std::shared_ptr<WebServerState>, net::ServerRequest) {
  co_return net::ServerResponse{};
}

TEST(V1Router, BrokenTableFailsToBuild) {
  struct Case {
    const char* what;
    const char* path;
    std::vector<const char*> methods;
  };
  // Each row breaks one rule. A path may be registered once, even if the second registration
  // brings a new method. Parameters sharing a position must share a name, so {id} clashes with
  // {conversation_id}, and the same goes for catch-alls. A catch-all must be the last segment.
  const Case cases[] = {
      {"path registered twice", "/conversations", {"PUT"}},
      {"method bound twice", "/brand-new", {"GET", "GET"}},
      {"other parameter name at a shared position", "/conversations/{id}/extra", {"GET"}},
      {"other catch-all name", "/previews/{capability}/{*rest}", {"PUT"}},
      {"catch-all before the end", "/files/{*rest}/more", {"GET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    V1Router broken;
    std::vector<V1Method> methods;
    for (const char* m : c.methods) methods.push_back(V1Method{m, v1_handler_name(m, c.path), ok});
    // Some are refused by route() itself, the rest when merged into the full table.
    auto table = full_table(false);
    // The order matters: merge is tried only when route() accepted the path, and the table counts
    // as broken if either step refuses. A fresh full table is built for each case, so one merge
    // cannot affect the next.
    const bool refused = !broken.route(c.path, methods) || !table.merge(std::move(broken));
    EXPECT_TRUE(refused) << "the table took " << c.path;
  }
  // A well-formed new path merges.
  V1Router extra;
  // The counterpart to the refusals: without it, a table that turned down every addition would
  // pass the loop above.
  ASSERT_TRUE(extra.route("/brand-new/{thing_id}", {V1Method{"GET", "get_brand_new_by_thing_id", ok}}));
  auto table = full_table(false);
  EXPECT_TRUE(table.merge(std::move(extra)));
}

// The outer router over a state whose live tunnel is up, driven in-process.
class InProcess {
 public:
  // Sets up the state and the outer router without opening a socket. The configured remote origin
  // comes in through the access settings; the live tunnel is then put on the state before the
  // router is built.
  InProcess() {
    runtime_.start();
    WebApiBootstrap boot;
    boot.data_home = data_home_.path();
    auto api = make_web_api_state(boot, host_events_);
    state_ = std::make_shared<WebServerState>(access_settings(), std::nullopt, api, host_events_);
    state_->remote_access = RemoteAccessState{kLiveTunnel, "live-tunnel.example", "token", false};
    // The table's own origin rules, for a caller the gate has already admitted (a paired browser): the
    // remote-access gate stands aside here and is tested on its own.
    WebRouterHooks hooks;
    // Passes the request on unchanged, so the statuses seen by the tests come from the routes
    // behind the gate.
    hooks.remote_access_guard = [](std::shared_ptr<WebServerState>, net::ServerRequest request,
                                   net::RouteNext next) { return next(std::move(request)); };
    auto outer = build_outer_router(state_, hooks);
    // Fatal gtest assertions cannot be used in a constructor, so a router that fails to build ends
    // the test through an exception carrying the full error.
    if (!outer) throw std::runtime_error(outer.error().full_text());
    router_ = std::make_unique<net::Router>(std::move(*outer));
  }
  // Builds a request by hand and waits for the router's answer. Any router can be passed in, which
  // lets tests drive one they nested themselves; the shorter overload uses the fixture's own.
  net::ServerResponse call(const net::Router& router, std::string method, std::string path,
                           std::optional<std::string> origin = std::nullopt, std::string body = {}) {
    net::ServerRequest request;
    request.method = std::move(method);
    // The path is copied here and moved on the next line. Swapping the two would leave the request
    // with a moved-from path.
    request.path = path;
    request.target = std::move(path);
    // The host is the address the settings name as bound, so a request from this helper looks like
    // one made to the server directly.
    request.headers.set("host", kBoundAddr);
    if (origin) request.headers.set("origin", *origin);
    if (!body.empty()) {
      request.headers.set("content-type", "application/json");
      request.body = std::move(body);
    }
    // Runs the handler's task on the runtime and blocks the test thread until the response is
    // there.
    return async::block_on(runtime_.executor(), router.handle(std::move(request)));
  }
  net::ServerResponse call(std::string method, std::string path,
                           std::optional<std::string> origin = std::nullopt) {
    return call(*router_, std::move(method), std::move(path), std::move(origin));
  }
  const std::shared_ptr<WebServerState>& state() const { return state_; }
  const net::Router& router() const { return *router_; }
  const std::filesystem::path& data_home() const { return data_home_.path(); }

 private:
  // Declaration order matters, since members are destroyed in reverse: the router and state go
  // first, then the event sender and the runtime, and the data directory they work in goes last.
  testing::TempDir data_home_;
  async::Runtime runtime_{async::Runtime::Options{1, 1}};
  // Keeps just the sending half. The receiver is destroyed with the temporary pair, so host events
  // find no subscriber unless a test adds one.
  HostEventSender host_events_ = make_host_event_broadcast().first;
  std::shared_ptr<WebServerState> state_;
  std::unique_ptr<net::Router> router_;
};

TEST(V1Router, LiteralsWinOverParametersOnTheOneTree) {
  InProcess p;
  struct Case {
    const char* path;
    const char* pattern;  // nullptr: no route of the table or the outer router
    std::vector<std::pair<std::string, std::string>> params;
  };
  // A literal segment beats a parameter at the same position whatever the order of registration:
  // "runs/active" is its own route, while "runs/r-9" fills run_id. A catch-all takes the rest of
  // the path including slashes, so "dir/file.png" arrives as one value.
  const Case cases[] = {
      {"/api/v1/conversations/archived", "/api/v1/conversations/archived", {}},
      {"/api/v1/conversations/c-1", "/api/v1/conversations/{conversation_id}", {{"conversation_id", "c-1"}}},
      {"/api/v1/channels/conversations", "/api/v1/channels/conversations", {}},
      {"/api/v1/channels/telegram", "/api/v1/channels/{platform}", {{"platform", "telegram"}}},
      // No literal route below "telegram" ends in "enabled": the parameter at that position is tried next.
      {"/api/v1/channels/telegram/enabled",
       "/api/v1/channels/{platform}/enabled",
       {{"platform", "telegram"}}},
      {"/api/v1/channels/telegram/config", "/api/v1/channels/telegram/config", {}},
      {"/api/v1/channels/remote-access", "/api/v1/channels/remote-access", {}},
      {"/api/v1/runs/active", "/api/v1/runs/active", {}},
      {"/api/v1/runs/r-9", "/api/v1/runs/{run_id}", {{"run_id", "r-9"}}},
      {"/api/v1/cloud-storage/items/page", "/api/v1/cloud-storage/items/page", {}},
      {"/api/v1/skills/custom", "/api/v1/skills/custom", {}},
      {"/api/v1/skills/workspace", "/api/v1/skills/workspace", {}},
      {"/api/v1/skills/s-1", "/api/v1/skills/{skill_id}", {{"skill_id", "s-1"}}},
      {"/api/v1/previews/abc/dir/file.png",
       "/api/v1/previews/{capability}/{*path}",
       {{"capability", "abc"}, {"path", "dir/file.png"}}},
      // Past the table: the front end's catch-all of the outer router.
      {"/api/v1/conversations/", "/{*path}", {{"path", "api/v1/conversations/"}}},
      {"/api/v1/development/environment",
       is_beta_version() ? "/api/v1/development/environment" : "/{*path}",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto m = p.router().match(c.path);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->pattern, c.pattern);
    // An empty list means the parameters are not compared. In a release build the development path
    // lands on the front end's catch-all, which captures a value that this row does not spell out.
    if (!c.params.empty()) {
      EXPECT_EQ(m->params, c.params);
    }
  }
}

TEST(V1Router, MethodsAndOriginsAreAnsweredByTheTable) {
  InProcess p;
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> origin;
    int status;
    const char* allow;  // nullptr: no Allow header
    const char* body;   // nullptr: not checked
  };
  const std::string bound_origin = std::string("http://") + kBoundAddr;
  // In the rows with an Allow value, HEAD is listed next to GET. An unknown method such as PURGE
  // gets 405 like a known one that is not bound. Reaching 422 proves that the origin check was
  // passed, as the refusal then comes from the service behind it.
  const Case cases[] = {
      {"DELETE", "/api/v1/conversations/archived", std::nullopt, 405, "GET,HEAD,OPTIONS", ""},
      {"PATCH", "/api/v1/skills/custom", std::nullopt, 405, "GET,HEAD,POST,OPTIONS", ""},
      {"PURGE", "/api/v1/conversations", std::nullopt, 405, "GET,HEAD,POST,OPTIONS", ""},
      {"OPTIONS", "/api/v1/previews/abc/x.png", kWebOrigin, 405, "GET,HEAD", ""},
      // The main routes accept the live tunnel's origin; preflights and the share routes only the fixed ones.
      // (The hand-built state has no conversation store: past the origin check the list answers 422.)
      {"GET", "/api/v1/conversations", kLiveTunnel, 422, nullptr, R"({"error":"会话存储不可用"})"},
      {"GET", "/api/v1/conversations", "http://evil.example", 403, nullptr,
       R"({"error":"origin forbidden"})"},
      {"OPTIONS", "/api/v1/conversations", kLiveTunnel, 403, nullptr, R"({"error":"origin forbidden"})"},
      {"GET", "/api/v1/conversation-shares", kLiveTunnel, 403, nullptr, R"({"error":"origin forbidden"})"},
      {"OPTIONS", "/api/v1/conversation-shares", kLiveTunnel, 403, nullptr,
       R"({"error":"origin forbidden"})"},
      // Past the share routes' origin check the share service answers: nobody is signed in here.
      {"GET", "/api/v1/conversation-shares", kConfiguredRemote, 422, nullptr, R"({"error":"未登录"})"},
      {"OPTIONS", "/api/v1/conversation-shares/s-1", bound_origin, 204, nullptr, ""},
      {"OPTIONS", "/api/v1/conversations", std::nullopt, 204, nullptr, ""},
      {"OPTIONS", "/api/v1/conversations", kConfiguredRemote, 204, nullptr, ""},
      // Without an account the conversion to local execution is refused as signed out.
      {"POST", "/api/v1/cloud-storage/execution-local", kWebOrigin, 422, nullptr, R"({"error":"未登录"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " from " + c.origin.value_or("-"));
    // The POST row needs a well-formed body, because otherwise the body could be refused before
    // the account check that the row is about.
    auto r = c.method == std::string("POST") ? p.call(p.router(), c.method, c.path, c.origin,
                                                      R"({"resourceType":"employee","resourceId":"e1"})")
                                             : p.call(c.method, c.path, c.origin);
    EXPECT_EQ(r.status, c.status);
    if (c.allow) {
      EXPECT_EQ(r.headers.get("allow"), c.allow);
    } else {
      EXPECT_FALSE(r.headers.get("allow"));
    }
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    // A preflight answer depends on the Origin header, so it must say so in Vary even when the
    // request had no origin.
    if (c.status == 204 || c.status == 501) {
      EXPECT_EQ(r.headers.get("vary"), "Origin");
    }
    if (c.status == 204 && c.origin) {
      // The caller's own origin is echoed back, not a wildcard or the first configured one.
      EXPECT_EQ(r.headers.get("access-control-allow-origin"), *c.origin);
      EXPECT_EQ(r.headers.get("access-control-allow-methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    }
  }
}

TEST(V1Router, HandlersSeeThePathBelowThePrefixAndTheNestingPath) {
  InProcess p;
  V1Router table;
  ASSERT_TRUE(table.route("/probe/{probe_id}",
                          {V1Method{"GET", "get_probe_by_probe_id",
                                    [](std::shared_ptr<WebServerState> state,
                                       net::ServerRequest request) -> async::Task<net::ServerResponse> {
                                      // The handler reports what it was given, so the single body
                                      // comparison below covers the shortened path, the nesting
                                      // prefix and the state.
                                      net::ServerResponse r;
                                      r.body = request.path + " " + request.nest_path + " " +
                                               (state ? "state" : "no state");
                                      co_return r;
                                    }}}));
  // Binding the state turns the table into a router that can be nested. For "/api/v1/probe/p-7"
  // the prefix is cut off, so the handler sees "/probe/p-7" as its path and "/api/v1" as the
  // nesting path.
  auto inner = table.with_state(p.state());
  ASSERT_TRUE(inner);
  net::Router outer;
  ASSERT_TRUE(outer.nest("/api/v1", *inner));
  auto r = p.call(outer, "GET", "/api/v1/probe/p-7");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "/probe/p-7 /api/v1 state");
}

TEST(V1Router, BetaBuildAnswersTheDevelopmentEnvironment) {
  InProcess p;
  // The fixture's own router follows the build's version, so the test builds a table with beta
  // forced on and nests it itself. This way it runs the same in a release build.
  auto table = build_v1_router(p.state()->config, nullptr, true);
  ASSERT_TRUE(table);
  auto inner = table->with_state(p.state());
  ASSERT_TRUE(inner);
  net::Router outer;
  ASSERT_TRUE(outer.nest("/api/v1", *inner));
  auto get = p.call(outer, "GET", "/api/v1/development/environment", std::string(kWebOrigin));
  EXPECT_EQ(get.status, 200);
  auto view = nlohmann::json::parse(get.body);
  EXPECT_TRUE(view.contains("currentTenant"));
  EXPECT_EQ(view.at("presets").size(), 3u);
  EXPECT_EQ(p.call(outer, "OPTIONS", "/api/v1/development/environment", std::string(kWebOrigin)).status, 204);
  EXPECT_EQ(
      p.call(outer, "GET", "/api/v1/development/environment", std::string("http://evil.example")).status,
      403);
  // Blank values are no override: the stored key is removed and the answer is the view without one.
  auto put = p.call(outer, "PUT", "/api/v1/development/environment", std::string(kWebOrigin),
                    R"({"tenant":" ","ops":""})");
  EXPECT_EQ(put.status, 200);
  // The blank " " and the empty string are both taken as no value, so the request succeeds and the
  // view reports no override.
  EXPECT_EQ(nlohmann::json::parse(put.body).at("isOverride"), false);
  EXPECT_EQ(
      p.call(outer, "PUT", "/api/v1/development/environment", std::string(kWebOrigin), R"({"tenant":"x"})")
          .status,
      422)
      << "a body without ops is refused by the body reader";
}

TEST(V1Router, ExecutionLocalConvertsForTheSignedInAccount) {
  InProcess p;
  auto storage = std::make_shared<storage::CurrentUserStorage>(p.data_home());
  ASSERT_TRUE(storage->activate(3, 4));
  // The storage is placed in the state after the router was built, and the route must pick it up
  // at request time. Without this step the same request is answered with 422 as signed out, as the
  // table of origins and methods above expects.
  core(*p.state()->api).user_storage = storage;
  auto r = p.call(p.router(), "POST", "/api/v1/cloud-storage/execution-local", std::string(kWebOrigin),
                  R"({"resourceType":"employee","resourceId":"e1"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"converted":true})");
  // Just the resource type differs from the accepted request, so the 422 is due to the type and
  // not to the account.
  auto refused = p.call(p.router(), "POST", "/api/v1/cloud-storage/execution-local", std::string(kWebOrigin),
                        R"({"resourceType":"agent","resourceId":"e1"})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, R"({"error":"不支持的本地执行资源类型"})");
}

// The real program on loopback, called through the project's HTTP client.
TEST(V1Router, ProgramAnswersPreflightsAndMethodRulesOnTheWire) {
  test::WebApiProgram program;
  // Without an origin the header is left out altogether, which is not the same as sending an empty
  // one.
  auto send = [&](net::HttpRequest request, std::optional<std::string> origin) {
    if (origin) request.header("Origin", *origin);
    return program.send(std::move(request));
  };
  auto allowed = send(net::HttpRequest::options(program.url("/api/v1/conversations")), kWebOrigin);
  EXPECT_EQ(allowed.status(), 204);
  EXPECT_TRUE(allowed.body.empty());
  EXPECT_EQ(allowed.headers().get("vary"), "Origin");
  // These headers have to survive the full path through the server and the client, beyond what the
  // in-process tests see.
  EXPECT_EQ(allowed.headers().get("access-control-allow-origin"), kWebOrigin);
  EXPECT_EQ(allowed.headers().get("access-control-allow-headers"), "content-type, x-tarvo-api-request-id, x-tarvo-account");
  EXPECT_EQ(allowed.headers().get("access-control-expose-headers"), "x-tarvo-api-request-id");
  EXPECT_EQ(allowed.headers().get("access-control-allow-methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");

  auto foreign = send(net::HttpRequest::options(program.url("/api/v1/conversations")), "http://evil.example");
  EXPECT_EQ(foreign.status(), 403);
  EXPECT_EQ(foreign.body, R"({"error":"origin forbidden"})");

  auto archived = send(net::HttpRequest::del(program.url("/api/v1/conversations/archived")), std::nullopt);
  EXPECT_EQ(archived.status(), 405);
  // Looks for GET within the header and leaves the exact list to the in-process test.
  EXPECT_NE(archived.headers().get("allow").value_or("").find("GET"), std::string::npos);
  EXPECT_EQ(send(net::HttpRequest::patch(program.url("/api/v1/skills/custom")), std::nullopt).status(), 405);

  auto preview = send(net::HttpRequest::options(program.url("/api/v1/previews/abc/x.png")), std::nullopt);
  EXPECT_EQ(preview.status(), 405);
  EXPECT_EQ(preview.headers().get("allow"), "GET,HEAD");

  // The program is built with its own version, so the expected status follows it: the route exists
  // in a beta and is not found otherwise.
  EXPECT_EQ(
      send(net::HttpRequest::get(program.url("/api/v1/development/environment")), std::nullopt).status(),
      is_beta_version() ? 200 : 404);
  // A trailing slash makes a different path. It must be answered with 404 and no Location header,
  // so the client is not redirected to the path without the slash.
  auto slash = send(net::HttpRequest::get(program.url("/api/v1/conversations/")), std::nullopt);
  EXPECT_EQ(slash.status(), 404);
  EXPECT_FALSE(slash.headers().get("location"));
  EXPECT_EQ(send(net::HttpRequest::get(program.url("/api/v1/no-such-route")), std::nullopt).status(), 404);
}

}  // namespace
}  // namespace tarvo::web_api
