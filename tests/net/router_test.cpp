/*
 * Checks how a Router turns a method and a path into one handler's answer. The fixture fills a
 * table of overlapping patterns and sends requests through the asynchronous handle, waiting on a
 * started runtime; the nesting test asks match directly and needs no runtime. Handlers answer with
 * their own registered name and the parameters they received, so comparing a body shows both which
 * route won and what it captured. The last tests cover patterns that route refuses and the percent
 * decoder, which works on bare strings.
 */
#include "net/router.h"

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"

namespace tarvo::net {
namespace {

using async::Task;

// The coroutine reads name through the lambda's closure, not from its own frame, so the stored
// handler must outlive every task it has returned.
RouteHandler named(std::string name) {
  return [name](ServerRequest request) -> Task<ServerResponse> {
    ServerResponse r;
    r.body = name;
    for (const auto& [k, v] : request.params) r.body += " " + k + "=" + v;
    co_return r;
  };
}

class WebRouterTable : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.start();
    // The GET and OPTIONS entries share one pattern: methods add up on a route, and the expected
    // Allow lists depend on that.
    for (auto [pattern, method] : std::vector<std::pair<std::string, std::string>>{
             {"/api/health", "GET"},
             {"/api/health", "OPTIONS"},
             {"/api/v1/runs/active", "GET"},
             {"/api/v1/runs/{run_id}", "GET"},
             {"/api/v1/runs/{run_id}/cancel", "POST"},
             {"/api/v1/conversations/{conversation_id}/files/{file_id}/download", "GET"},
             {"/api/v1/previews/{capability}/{*path}", "GET"},
             {"/", "GET"},
             {"/{*path}", "GET"},
         }) {
      // The handler is named after its registration, so GET on /api/v1/runs/r-1 answers "GET
      // /api/v1/runs/{run_id} run_id=r-1". A refused route is a fatal failure here, which keeps
      // the test body from running on a partial table.
      ASSERT_TRUE(router_.route(pattern, method, named(method + " " + pattern)));
    }
  }
  ServerResponse call(std::string method, std::string path) {
    ServerRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    return async::block_on(runtime_.executor(), router_.handle(std::move(request)));
  }
  async::Runtime runtime_{async::Runtime::Options{1, 1}};
  Router router_;
};

TEST_F(WebRouterTable, LiteralsBeatParametersWhichBeatTheCatchAllWithBacktracking) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // Captured values stay as they were sent: c%2F1 is one segment and reaches the handler still
  // encoded. A catch-all value has no leading slash but keeps a trailing one, as in api/ below.
  const Case cases[] = {
      {"GET", "/api/health", 200, "GET /api/health"},
      {"GET", "/api/v1/runs/active", 200, "GET /api/v1/runs/active"},
      {"GET", "/api/v1/runs/r-1", 200, "GET /api/v1/runs/{run_id} run_id=r-1"},
      {"POST", "/api/v1/runs/r-1/cancel", 200, "POST /api/v1/runs/{run_id}/cancel run_id=r-1"},
      // "active" is a literal at that level, but nothing under it fits: the parameter branch is tried next.
      {"POST", "/api/v1/runs/active/cancel", 200, "POST /api/v1/runs/{run_id}/cancel run_id=active"},
      {"GET", "/api/v1/conversations/c%2F1/files/f-2/download", 200,
       "GET /api/v1/conversations/{conversation_id}/files/{file_id}/download conversation_id=c%2F1 file_id=f-2"},
      {"GET", "/api/v1/previews/cap/a/b/c.png", 200, "GET /api/v1/previews/{capability}/{*path} capability=cap path=a/b/c.png"},
      // No API route fits: the front end's catch-all takes it, with the whole rest.
      {"GET", "/api/v1/runs/r-1/nothing", 200, "GET /{*path} path=api/v1/runs/r-1/nothing"},
      {"GET", "/api/", 200, "GET /{*path} path=api/"},
      {"GET", "/settings/profile", 200, "GET /{*path} path=settings/profile"},
      {"GET", "/", 200, "GET /"},
      // An empty segment is no parameter value.
      {"GET", "/api/v1/runs//cancel", 200, "GET /{*path} path=api/v1/runs//cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(WebRouterTable, GetAnswersHeadAndAnUnboundMethodGets405WithAllow) {
  // No HEAD route is registered; the GET handler runs, and its body is still present in the
  // router's answer.
  auto head = call("HEAD", "/api/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "GET /api/health");

  // Only the catch-all fits /settings, and it is bound to GET alone; HEAD joins the Allow list
  // because GET implies it.
  auto post = call("POST", "/settings");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.get("allow"), "GET,HEAD");
  // OPTIONS gets no automatic answer: it is refused where no route binds it.
  EXPECT_EQ(call("OPTIONS", "/").status, 405);
  auto del = call("DELETE", "/api/health");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.headers.get("allow"), "GET,HEAD,OPTIONS");
  // The path picks the route before the method: a POST on a GET-only parameter route is 405, not another route.
  EXPECT_EQ(call("POST", "/api/v1/runs/r-1").status, 405);
}

TEST(WebRouter, UnmatchedPathIs404AndLayersWrapItLastAddedFirst) {
  async::Runtime runtime(async::Runtime::Options{1, 1});
  runtime.start();
  Router router;
  ASSERT_TRUE(router.route("/a", "GET", named("a")));
  std::vector<std::string> seen;
  for (std::string name : {"inner", "outer"}) {
    router.layer([&seen, name](ServerRequest request, RouteNext next) -> Task<ServerResponse> {
      // The path is recorded before the request is moved into next. Both layers run even though no
      // route matches.
      seen.push_back(name + " " + request.path);
      co_return co_await next(std::move(request));
    });
  }
  ServerRequest request;
  request.method = "GET";
  request.path = "/missing";
  auto r = async::block_on(runtime.executor(), router.handle(std::move(request)));
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(seen, (std::vector<std::string>{"outer /missing", "inner /missing"}));
}

TEST(WebRouter, NestMountsEveryRouteUnderThePrefix) {
  Router inner, outer;
  ASSERT_TRUE(inner.route("/", "GET", named("root")));
  ASSERT_TRUE(inner.route("/runs/{run_id}", "GET", named("run")));
  ASSERT_TRUE(outer.nest("/api/v1", inner));
  auto run = outer.match("/api/v1/runs/7");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->pattern, "/api/v1/runs/{run_id}");
  EXPECT_EQ(run->params, (std::vector<std::pair<std::string, std::string>>{{"run_id", "7"}}));
  // The inner "/" becomes the prefix itself, without a trailing slash.
  ASSERT_TRUE(outer.match("/api/v1"));
  EXPECT_FALSE(outer.match("/runs/7"));
}

TEST(WebRouter, MalformedPatternsAreRefused) {
  Router router;
  EXPECT_FALSE(router.route("no-slash", "GET", named("x")));
  EXPECT_FALSE(router.route("/{*rest}/more", "GET", named("x")));
  EXPECT_FALSE(router.route("/{}", "GET", named("x")));
  ASSERT_TRUE(router.route("/a/{id}", "GET", named("x")));
  // The parameter at this level is already called id, so another name there is refused even though
  // the pattern is longer.
  EXPECT_FALSE(router.route("/a/{other}/b", "GET", named("x")));
}

TEST(WebRouter, PercentDecodingIsBytewise) {
  EXPECT_EQ(percent_decode("..%2Fsecret"), "../secret");
  // Hex digits may be of either case, and a plus sign stays a plus instead of becoming a space.
  EXPECT_EQ(percent_decode("%5c%E4%BD%A0+x"), "\\\xE4\xBD\xA0+x");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // An escape with non-hex digits or cut short is copied through unchanged.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace tarvo::net
