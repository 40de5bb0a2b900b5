/*
 * Checks which Host headers the web server serves. The first test sends raw requests to a running
 * server, the second shows that the check comes before the remote access guard and the WebSocket
 * handshake, and the third calls is_allowed_host directly on a state whose remote host appears
 * later.
 */
#include <gtest/gtest.h>

#include "common/async/task.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/http/web_router.h"
#include "web_server_fixture.h"

namespace tarvo::web_api {
namespace {

using test::raw_status;
using test::TestServerOptions;
using test::TestWebServer;

TEST(HostCheck, OnlyTheBoundAddressOrARemoteHostIsServed) {
  testing::TempDir root;
  // The only file in the web root, so /settings can answer 200 only by falling back to this page.
  testing::write_text_file(root.path() / "index.html", "<p>");
  TestServerOptions options;
  options.web_root = root.path();
  options.remote_access = RemoteAccessState{"https://fixed.example", "fixed.example", "t", false};
  TestWebServer server(options);
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},
      {"rebind.example:" + port, 403},
      {"localhost:" + port, 403},
      {"127.0.0.1", 403},
      {"127.0.0.1:" + port + "0", 403},
      {"fixed.example", 200},
      {"FIXED.Example", 200},
      {"fixed.example:" + port, 403},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/health", "/", "/settings", "/api/events"}) {
      SCOPED_TRACE(c.host + " " + path);
      auto answer = server.raw("GET " + std::string(path) + " HTTP/1.1\r\nHost: " + c.host +
                               "\r\nConnection: close\r\n\r\n");
      if (c.status == 403) {
        EXPECT_EQ(raw_status(answer), 403);
        EXPECT_TRUE(answer.ends_with(R"({"error":"host forbidden"})")) << answer;
        EXPECT_NE(answer.find("vary: Origin"), std::string::npos);
      } else {
        // The event socket without upgrade headers answers its rejection: the Host check let it through.
        // Through the public host it needs a paired session first: the gate's refusal is past the check too.
        const bool tunnelled = c.host.rfind("127.0.0.1", 0) != 0;
        EXPECT_EQ(raw_status(answer), std::string(path) == "/api/events" ? (tunnelled ? 401 : 400) : 200);
      }
    }
  }
  // No Host at all.
  EXPECT_EQ(raw_status(server.raw("GET /api/health HTTP/1.0\r\n\r\n")), 403);
}

TEST(HostCheck, RunsBeforeTheGuardAndTheWebSocketHandshake) {
  // Shared with the hook, which the server keeps, so the test can read the count after each
  // connection attempt.
  auto guarded = std::make_shared<int>(0);
  TestServerOptions options;
  options.hooks.remote_access_guard = [guarded](std::shared_ptr<WebServerState>, net::ServerRequest request,
                                                net::RouteNext next) -> async::Task<net::ServerResponse> {
    ++*guarded;
    co_return co_await next(std::move(request));
  };
  TestWebServer server(options);
  net::WsConnectOptions ws;
  // The port is right and only the name is foreign, so the name alone causes the refusal.
  ws.headers = {{"Host", "evil.example:" + std::to_string(server.port())}};
  auto refused = server.ws_connect(ws);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().http_status, 403);
  EXPECT_EQ(refused.error().http_body, R"({"error":"host forbidden"})");
  EXPECT_EQ(*guarded, 0);
  // The default Host connects and raises the count to 1, which proves that the hook is installed
  // and that the 0 above means it was not reached.
  EXPECT_TRUE(server.ws_connect({}));
  EXPECT_EQ(*guarded, 1);
}

TEST(HostCheck, LiveRemoteAccessHostIsAccepted) {
  WebServerConfig config;
  config.bound_addr = "127.0.0.1:41000";
  auto [tx, rx] = make_host_event_broadcast();
  // The config names no remote access, so the tunnel host can only be accepted through the live
  // remote_access set below.
  WebServerState state(config, std::nullopt, nullptr, tx);
  net::HttpHeaders live;
  live.add("Host", "Tunnel.trycloudflare.com");
  EXPECT_FALSE(is_allowed_host(live, state));
  {
    // Writers of remote_access hold this mutex; the block ends before is_allowed_host is called
    // again, so the lock is not held across that call.
    std::unique_lock lock(state.remote_access_mutex);
    state.remote_access = RemoteAccessState{"https://tunnel.trycloudflare.com", "tunnel.trycloudflare.com", "t", false};
  }
  EXPECT_TRUE(is_allowed_host(live, state));
  net::HttpHeaders local;
  local.add("Host", "127.0.0.1:41000");
  EXPECT_TRUE(is_allowed_host(local, state));
}

}  // namespace
}  // namespace tarvo::web_api
