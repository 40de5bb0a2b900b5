/*
 * Runs the web API router on a loopback listener inside the test process. The constructor binds,
 * spawns the serving task and blocks until the router reports ready, so requests can be sent as
 * soon as construction returns. stop() signals the task through stop_, joins it and returns the
 * status the task left in served_.
 */
#include "web_server_fixture.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "common/async/block_on.h"
#include "common/async/oneshot.h"
#include "common/async/spawn.h"
#include "support/checked_runtime.h"

namespace tarvo::web_api::test {

TestWebServer::TestWebServer(TestServerOptions options)
    : runtime_(::tarvo::test::guarded_runtime_options(2, 2)) {
  runtime_.start();
  // Port 0 makes the system pick a free port, so the real number is read back before the listener
  // moves into the serving task.
  auto listener = net::TcpListener::bind(runtime_.executor(), "127.0.0.1", 0, 128);
  if (!listener) throw std::runtime_error(listener.error().full_text());
  port_ = listener->port();
  if (!options.hooks.bootstrap) {
    // Only this default hook fills api_, so api() stays null for a test that brings its own
    // bootstrap.
    options.hooks.bootstrap =
        [this](std::shared_ptr<SavePathGrants>,
               HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
      api_ = make_web_api_state(WebApiBootstrap{}, std::move(events));
      co_return api_;
    };
  }
  WebServerConfig config;
  config.web_origin = options.web_origin;
  config.remote_access = options.remote_access;
  config.connection_limits = options.connection_limits;
  config.bound_addr = "127.0.0.1:0";
  auto [ready_tx, ready_rx] = async::make_oneshot<Status>();
  auto stop = stop_;
  auto served = served_;
  server_ = async::spawn(
      runtime_.executor(),
      [listener = std::move(*listener), ready = std::optional<ReadySender>(std::move(ready_tx)), config,
       root = options.web_root, hooks = options.hooks, stop, served]() mutable -> async::Task<void> {
        auto shutdown = [stop]() -> async::Task<void> { co_await stop->notified(); };
        *served = co_await build_web_router(std::move(listener), std::move(ready), config, root, nullptr,
                                            hooks, shutdown);
      });
  auto started = async::block_on(runtime_.executor(), ready_rx.receive());
  if (!started || !*started) throw std::runtime_error("test web server did not start");
}

Status TestWebServer::stop() {
  // The destructor calls stop() again after a test has done so; the flag keeps the task from being
  // signalled and joined twice.
  if (!stopped_) {
    stopped_ = true;
    stop_->notify_one();
    (void)async::block_on(runtime_.executor(), server_.join());
  }
  return *served_;
}

net::WsResult<net::WsClient> TestWebServer::ws_connect(net::WsConnectOptions options,
                                                       const std::string& path) {
  options.proxy = net::ProxyConfig::none();
  auto target = "ws://" + host() + path;
  return block_on_value(runtime_.executor(), net::WsClient::connect(target, std::move(options)));
}

}  // namespace tarvo::web_api::test
