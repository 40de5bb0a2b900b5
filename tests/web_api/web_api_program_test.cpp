// The console program as a child process, called the way a browser or curl would.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "net/http_client.h"
#include "net/ws_client.h"
#include "platform/process.h"
#include "support/test_home.h"
#include "web_api_program.h"
#include "web_api/http/static_files.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::WebApiProgram;

// block_on for values that have no default state (the WebSocket client).
template <class T>
T web_api_block_on(async::Executor ex, async::Task<T> task) {
  // The task goes in as a parameter, not a capture, so it lives in the coroutine's own frame and
  // does not depend on the lambda object. Wrapping the result in an optional gives block_on a type
  // with an empty default state; the dereference below takes the value back out.
  auto wrapped = [](async::Task<T> t) -> async::Task<std::optional<T>> { co_return co_await std::move(t); };
  return std::move(*async::block_on(ex, wrapped(std::move(task))));
}

TEST(ApiAnswers, ProgramAnswersHealthAndChecksTheOrigin) {
  WebApiProgram program;
  auto health = program.get("/api/health");
  EXPECT_EQ(health.status(), 200);
  EXPECT_EQ(health.body, R"({"status":"ok","transport":"http","version":"1.0.6"})");

  auto evil = program.get("/api/health", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(evil.status(), 403);
  EXPECT_EQ(evil.body, R"({"error":"origin forbidden"})");

  // The program's own origin contains the port picked at start. The answer repeats exactly that
  // origin, and Vary: Origin keeps a cache from handing it to a page of another origin. The
  // request id is sent only to show that it does not come back.
  auto own = program.get("/api/health", {{"Origin", "http://" + program.host()}, {"x-tarvo-api-request-id", "r-1"}});
  EXPECT_EQ(own.status(), 200);
  EXPECT_EQ(own.headers().get("access-control-allow-origin"), "http://" + program.host());
  EXPECT_EQ(own.headers().get("vary"), "Origin");
  EXPECT_FALSE(own.headers().contains("x-tarvo-api-request-id"));

  auto ended = program.interrupt();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  EXPECT_NE(program.log_text().find("[web-api] listening on http://" + program.host() + "/api"), std::string::npos);
}

TEST(HostCheck, ProgramRefusesForeignHostNames) {
  WebApiProgram program;
  // Only the Host header changes: the connection still goes to the program's loopback port, and
  // the port in the header is right, so the name alone decides. Even localhost is refused.
  for (std::string host : {"rebind.example", "localhost"}) {
    auto r = program.get("/api/health", {{"Host", host + ":" + std::to_string(program.port())}});
    EXPECT_EQ(r.status(), 403) << host;
    EXPECT_EQ(r.body, R"({"error":"host forbidden"})") << host;
  }
}

TEST(StaticFrontEnd, ProgramServesTheWebRootWithItsFallback) {
  // Declared before the program, so it is destroyed after it and the web root exists for as long
  // as the program runs.
  testing::TempDir root;
  testing::write_text_file(root.path() / "index.html", "<!doctype html><title>t</title>");
  testing::write_text_file(root.path() / "assets" / "app.js", "console.log(1)");
  WebApiProgram program(root.path());

  // No such file lies under the root, so the 200 with the index page's text comes from the
  // fallback.
  auto page = program.get("/settings/profile");
  EXPECT_EQ(page.status(), 200);
  EXPECT_EQ(page.body, "<!doctype html><title>t</title>");
  EXPECT_EQ(page.headers().get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers().get("cache-control"), "no-cache");

  auto script = program.get("/assets/app.js");
  EXPECT_EQ(script.status(), 200);
  EXPECT_EQ(script.headers().get("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.headers().get("content-security-policy"), std::string(kContentSecurityPolicy));
  EXPECT_FALSE(script.headers().contains("cache-control"));

  // The fallback has limits: a missing asset, an unknown API path and an encoded slash after two
  // dots (decoded, /../x) get 404 instead of the page.
  for (const char* path : {"/assets/missing.js", "/api/nothing", "/..%2Fx"}) EXPECT_EQ(program.get(path).status(), 404) << path;
  EXPECT_EQ(program.send(net::HttpRequest::post(program.url("/settings"))).status(), 405);
}

TEST(BrowserEventSocket, ProgramUpgradesChecksTheOriginAndStopsOnSigintWithASocketOpen) {
  WebApiProgram program;
  async::Runtime runtime(async::Runtime::Options{1, 1});
  runtime.start();
  auto connect = [&](std::vector<std::pair<std::string, std::string>> headers) {
    net::WsConnectOptions options;
    options.proxy = net::ProxyConfig::none();
    options.subprotocols = {"tarvo-web-v1"};
    options.headers = std::move(headers);
    return web_api_block_on(runtime.executor(), net::WsClient::connect("ws://" + program.host() + "/api/events", options));
  };
  auto refused = connect({{"Origin", "http://evil.example"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status, 403);
  EXPECT_EQ(refused.error().http_body, R"({"error":"origin forbidden"})");

  // Without upgrade headers the upgrade validation answers first, whatever the origin.
  auto plain = program.get("/api/events", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(plain.status(), 400);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");

  // No Origin is passed this time, and the upgrade goes through.
  auto ws = connect({});
  ASSERT_TRUE(ws) << ws.error().full_text();
  EXPECT_EQ(ws->handshake().status, 101);
  EXPECT_EQ(ws->handshake().subprotocol, "tarvo-web-v1");

  // The socket in ws is still open here. A stop that waited for the client to leave would run into
  // interrupt()'s deadline and return nothing; code 0 without a signal means the program handled
  // SIGINT and exited by itself.
  auto ended = program.interrupt();
  ASSERT_TRUE(ended) << "tarvo_web_api did not end after SIGINT";
  EXPECT_EQ(ended->code, 0);
  EXPECT_FALSE(ended->signal);
}

}  // namespace
}  // namespace tarvo::web_api
