/*
 * Runs the web server's start, serving and stop on real loopback sockets, with hooks standing in
 * for the application behind it. The hooks record what was called and in which order, or fail on
 * purpose to show which failures end the start and which are only logged. Servers run as tasks on
 * a runtime, so a test must tell them to stop through a notification and wait for their end before
 * it reads what they left or lets the runtime go. The last two tests cover the choice of the
 * desktop origin and the outer routing table, with its preflights and its guard.
 */
#include "web_api/http/web_router.h"

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/oneshot.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "support/log_capture.h"
#include "web_api/api_core.h"
#include "web_api/http/loopback_server.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api {
namespace {

using test::TestServerOptions;
using test::TestWebServer;

TEST(WebRouter, StartUpRunsItsStepsInOrderAndReportsReadyBeforeTheJobs) {
  // Shared by the hooks and the test body. It is compared only after the server task has been
  // joined, so no hook is still appending to it by then.
  auto steps = std::make_shared<std::vector<std::string>>();
  auto [ready_tx, ready_rx] = async::make_oneshot<Status>();
  auto ready_seen = std::make_shared<std::optional<Status>>();
  // Two hooks poll this one receiver, so they share it: the first must find it empty, the second
  // must find the value.
  auto rx = std::make_shared<async::OneshotReceiver<Status>>(std::move(ready_rx));
  WebRouterHooks hooks;
  hooks.bootstrap = [steps](std::shared_ptr<SavePathGrants>,
                            HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
    // The count goes into the recorded step: at bootstrap nothing has subscribed to host events
    // yet.
    steps->push_back("bootstrap receivers=" + std::to_string(events.receiver_count()));
    co_return make_web_api_state(WebApiBootstrap{}, events);
  };
  hooks.install_lead_wake_handlers = [steps](std::shared_ptr<WebApiState>) -> async::Task<void> {
    steps->push_back("lead-wake");
    co_return;
  };
  hooks.set_pending_dispatcher = [steps](std::shared_ptr<WebApiState>) -> async::Task<void> {
    steps->push_back("dispatcher");
    co_return;
  };
  hooks.restore_pending_queue = [steps](std::shared_ptr<WebApiState>) -> async::Task<Status> {
    steps->push_back("restore");
    // A queue that cannot be restored does not end the start. The steps recorded after this one
    // prove it, and the failure shows up in the log alone.
    co_return fail(Error("disk gone").context("cannot read pending.json"));
  };
  hooks.build_v1_router = [steps, rx](net::Router& v1, WebServerConfig config, std::shared_ptr<WebApiState>) {
    // Two facts are recorded as text. Ready has not been sent while the routes are being built,
    // and the config handed over no longer holds the requested port 0 but the address really
    // bound.
    steps->push_back(std::string("v1 ready=") + (rx->try_receive() ? "yes" : "no") + " bound=" +
                     (config.bound_addr == "127.0.0.1:0" ? "requested" : "real"));
    (void)v1.route("/ping", "GET", [](net::ServerRequest) -> async::Task<net::ServerResponse> {
      net::ServerResponse r;
      r.body = "pong";
      co_return r;
    });
  };
  // This step must not appear in the expected list: the job hook below refuses the job and does
  // not call the function it is given, so the restore itself does not run.
  hooks.restore_connectors = [steps](std::shared_ptr<WebApiState>) -> async::Task<void> {
    steps->push_back("connector-restore task");
    co_return;
  };
  // Takes the ready value out of the channel and keeps it for the check at the end, which shows
  // that ready was sent before the first job. The refusal it returns must not stop the background
  // tasks from being started.
  hooks.start_background_job = [steps, rx, ready_seen](std::shared_ptr<WebApiState>, std::string kind, std::string key,
                                                       std::function<async::Task<void>()>) -> ApiResult<nlohmann::json> {
    *ready_seen = rx->try_receive();
    steps->push_back("job " + kind + "/" + key);
    return tl::unexpected(ApiError::unprocessable("job registry unavailable"));
  };
  hooks.spawn_background_tasks = [steps](std::shared_ptr<WebApiState>) { steps->push_back("background"); };

  testing::ProcessLog log("app_lib::web_api");
  async::Runtime runtime(async::Runtime::Options{2, 2});
  runtime.start();
  // Port 0 lets the system pick a free port. Binding here, before the server task exists, gives
  // the test the port for its request and for the expected log line.
  auto listener = net::TcpListener::bind(runtime.executor(), "127.0.0.1", 0, 128);
  ASSERT_TRUE(listener);
  const auto port = listener->port();
  auto stop = std::make_shared<async::Notify>();
  // Starts as a failure, so the success checked at the end can only come from the router's own
  // return value.
  auto served = std::make_shared<Status>(fail("not ended"));
  WebServerConfig config;
  config.web_origin = "http://127.0.0.1:5173";
  config.bound_addr = "127.0.0.1:0";
  // The lambda is mutable because it moves the listener and the ready sender on into the router.
  // It refers to the test's locals for the rest, so they have to outlive the task; the join below
  // waits for that.
  auto server = async::spawn(runtime.executor(), [&, l = std::move(*listener), ready = std::optional<ReadySender>(
                                                                                    std::move(ready_tx))]() mutable
                                 -> async::Task<void> {
    auto shutdown = [stop]() -> async::Task<void> { co_await stop->notified(); };
    *served = co_await build_web_router(std::move(l), std::move(ready), config, std::nullopt, nullptr, hooks, shutdown);
  });

  net::HttpClientOptions o;
  o.proxy = net::ProxyConfig::none();
  net::HttpClient client(o);
  // The nested router is mounted under /api/v1; the request waits in the backlog until serving starts.
  auto ping = client.send(net::HttpRequest::get("http://127.0.0.1:" + std::to_string(port) + "/api/v1/ping"));
  ASSERT_TRUE(ping) << ping.error().full_text();
  EXPECT_EQ(ping->body, "pong");
  stop->notify_one();
  (void)async::block_on(runtime.executor(), server.join());
  EXPECT_TRUE(*served);

  // One list fixes the whole order: state first, then the pending queue's handlers before its
  // restore, then the routes, and the jobs last.
  EXPECT_EQ(*steps, (std::vector<std::string>{"bootstrap receivers=0", "lead-wake", "dispatcher", "restore",
                                              "v1 ready=no bound=real", "job connector-restore/connector-restore",
                                              "background"}));
  // The outer check says that a value had arrived when the job hook ran, the next one that this
  // value was a success.
  ASSERT_TRUE(ready_seen->has_value());
  EXPECT_TRUE(**ready_seen);
  // The chain is logged from the outermost context inwards, so the cause "disk gone" comes last.
  EXPECT_EQ(log.messages_with("failed to restore pending queue"),
            std::vector<std::string>{"[web-api] failed to restore pending queue: cannot read pending.json: disk gone"});
  EXPECT_EQ(log.messages_with("connector restore"),
            std::vector<std::string>{"[web-api] failed to schedule connector restore: job registry unavailable"});
  EXPECT_EQ(log.messages_with("listening on"),
            std::vector<std::string>{"[web-api] listening on http://127.0.0.1:" + std::to_string(port) + "/api"});
}

TEST(WebRouter, BootstrapFailureGivesTheStarterItsOutermostMessageAndLogsTheChain) {
  testing::ProcessLog log("app_lib::web_api");
  async::Runtime runtime(async::Runtime::Options{2, 2});
  runtime.start();
  WebRouterHooks hooks;
  hooks.bootstrap = [](std::shared_ptr<SavePathGrants>,
                       HostEventSender) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
    // Two layers, so the test can tell the short message from the full chain.
    co_return fail(Error("Permission denied").context("failed to create ~/.vostrand directories"));
  };
  auto started = async::block_on(runtime.executor(), start_desktop_loopback_server(std::nullopt, nullptr, hooks));
  ASSERT_FALSE(started);
  // The starter's error has lost the inner cause "Permission denied" even in its full text; the
  // log is where the cause can be found.
  EXPECT_EQ(started.error().full_text(), "failed to create ~/.vostrand directories");
  // The task's log line (written as the task ends) carries the whole chain.
  const std::string expected =
      "[web-api] desktop loopback server stopped: failed to create ~/.vostrand directories: Permission denied";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log.messages_with("stopped").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the log has no line signal: polled, within the deadline
  EXPECT_EQ(log.messages_with("stopped"), std::vector<std::string>{expected});
}

TEST(WebRouter, DesktopStartAnswersItsAddressesAndServes) {
  async::Runtime runtime(async::Runtime::Options{2, 2});
  runtime.start();
  testing::TempDir root;
  auto stop = std::make_shared<async::Notify>();
  // The server's state, seen from here without keeping it: it goes when the server's task has ended.
  auto served = std::make_shared<std::weak_ptr<WebApiState>>();
  WebRouterHooks hooks;
  hooks.bootstrap = [served](std::shared_ptr<SavePathGrants>,
                             HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
    // Only a weak pointer is kept outside. A strong one would hold the state alive and the wait
    // for its expiry at the end would run into the deadline.
    auto state = make_web_api_state(WebApiBootstrap{}, events);
    *served = state;
    co_return state;
  };
  auto shutdown = [stop]() -> async::Task<void> { co_await stop->notified(); };
  // Returns once the server has started, not when it ends, so the addresses can be used while it
  // goes on serving.
  auto started = async::block_on(runtime.executor(), start_desktop_loopback_server(root.path(), nullptr, hooks, shutdown));
  ASSERT_TRUE(started) << started.error().full_text();
  EXPECT_TRUE(started->base_url.starts_with("http://127.0.0.1:"));
  // The address carries the port really bound, not the 0 that was asked for.
  EXPECT_NE(started->base_url, "http://127.0.0.1:0");
  EXPECT_EQ(started->web_url, started->base_url + "/");
  EXPECT_EQ(started->to_json().dump(),
            R"({"baseUrl":")" + started->base_url + R"(","webUrl":")" + started->base_url + R"(/"})");
  net::HttpClientOptions o;
  o.proxy = net::ProxyConfig::none();
  // No idle connection left behind for the server's drain to wait on after the stop below.
  o.reuse_connections = false;
  auto health = net::HttpClient(o).send(net::HttpRequest::get(started->base_url + "/api/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status(), 200);
  stop->notify_one();
  // The listener closes once the drain has begun: wait for it, so the server's task ends before the process.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A send that fails yields a false result and ends the loop. Each pass uses a new client, so
  // each one has to connect afresh.
  while (net::HttpClient(o).send(net::HttpRequest::get(started->base_url + "/api/health")) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the stop has no signal here: polled, within the deadline
  // The listener closes as the drain begins; the task (and the router it holds) ends after it. A runtime
  // stopped before that leaves the task's frame, and the whole router, unfreed.
  while (!served->expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no signal for the task's end: polled, within the deadline
  EXPECT_TRUE(served->expired()) << "the server's task did not end within 10 s of its stop";
  // Without a web address the key is left out of the JSON, not written as null.
  DesktopWebApiConfig no_root{"http://127.0.0.1:1", std::nullopt};
  EXPECT_EQ(no_root.to_json().dump(), R"({"baseUrl":"http://127.0.0.1:1"})");
  EXPECT_EQ(loopback_bind_failure_text("127.0.0.1:0", "Address already in use"),
            "无法启动本机 Web API（127.0.0.1:0）：Address already in use。若正在运行 pnpm web:dev 或另一份桌面开发实例，请先停止它");
}

TEST(WebRouter, DesktopOriginIsTheVariableUnchanged) {
  struct Case {
    std::optional<std::string> value;
    std::string origin;
  };
  for (const auto& c : {Case{std::string(), ""}, Case{std::string(" http://x "), " http://x "},
                        Case{std::nullopt, kDesktopWebViewOrigin}, Case{std::string("http://\xff"), kDesktopWebViewOrigin}}) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EXPECT_EQ(desktop_web_origin(c.value), c.origin);
  }
}

TEST(WebRouter, OuterTablePreflightsAndMethods) {
  auto guarded = std::make_shared<std::vector<std::string>>();
  TestServerOptions options;
  options.hooks.remote_access_guard = [guarded](std::shared_ptr<WebServerState>, net::ServerRequest request,
                                                net::RouteNext next) -> async::Task<net::ServerResponse> {
    guarded->push_back(request.method + " " + request.path);
    // Passes each request on unchanged, so the statuses below come from the routes behind the
    // guard.
    co_return co_await next(std::move(request));
  };
  TestWebServer server(options);
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> origin;
    int status;
  };
  const std::string allowed = "http://127.0.0.1:5173";
  // With the allowed origin, a preflight on an API path gives 204; a foreign origin gives 403.
  // Page paths such as / and /settings answer OPTIONS with 405 even for the allowed origin. An
  // unknown v1 path is a 404, while a known path with the wrong method is a 405.
  const Case cases[] = {
      {"OPTIONS", "/api/health", allowed, 204},
      {"OPTIONS", "/api/file", allowed, 204},
      {"OPTIONS", "/api/v1/channels/remote-access", allowed, 204},
      {"OPTIONS", "/api/health", "http://evil.example", 403},
      {"OPTIONS", "/", allowed, 405},
      {"OPTIONS", "/settings", allowed, 405},
      {"POST", "/settings", std::nullopt, 405},
      {"GET", "/api/v1/unknown", std::nullopt, 404},
      {"DELETE", "/api/health", std::nullopt, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The request is written by hand, so the Origin line is present only when the row has one. The
    // closing Connection line also supplies the blank line that ends the head.
    std::string request = std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: " + server.host() + "\r\n";
    if (c.origin) request += "Origin: " + *c.origin + "\r\n";
    auto answer = server.raw(request + "Connection: close\r\n\r\n");
    EXPECT_EQ(test::raw_status(answer), c.status) << answer;
    if (c.status == 204) {
      EXPECT_NE(answer.find("access-control-allow-origin: " + allowed + "\r\n"), std::string::npos);
      // Ending on the blank line means that no body follows the headers.
      EXPECT_TRUE(answer.ends_with("\r\n\r\n"));
    }
    if (c.status == 403) {
      EXPECT_TRUE(answer.ends_with(R"({"error":"origin forbidden"})"));
    }
  }
  // The guard ran once per row, so it also sees preflights and requests that end in 403, 404 or
  // 405.
  EXPECT_EQ(guarded->size(), std::size(cases));
  EXPECT_EQ(guarded->back(), "DELETE /api/health");
}

}  // namespace
}  // namespace tarvo::web_api
