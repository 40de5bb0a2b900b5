#pragma once
// The web API server on 127.0.0.1 with a port of its own and an empty state, for the benchmarks that
// drive it over real sockets. Stopped and awaited when it goes.
#include <cstdint>
#include <memory>
#include <optional>

#include "common/async/block_on.h"
#include "common/async/notify.h"
#include "common/async/oneshot.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "web_api/api_core.h"
#include "web_api/http/web_router.h"

namespace tarvo::bench {

class LoopbackWebServer {
 public:
  // Starts the server and returns once it is ready. `sender`, when given, receives the host event sender
  // of the server's state.
  explicit LoopbackWebServer(async::Runtime& runtime,
                             std::shared_ptr<std::optional<web_api::HostEventSender>> sender = nullptr)
      : runtime_(runtime) {
    auto listener = net::TcpListener::bind(runtime.executor(), "127.0.0.1", 0, 128);
    port_ = listener->port();
    web_api::WebRouterHooks hooks;
    hooks.bootstrap = [sender](std::shared_ptr<web_api::SavePathGrants>, web_api::HostEventSender events)
        -> async::Task<Result<std::shared_ptr<web_api::WebApiState>>> {
      if (sender) *sender = events;
      co_return web_api::make_web_api_state(web_api::WebApiBootstrap{}, events);
    };
    auto [ready_tx, ready_rx] = async::make_oneshot<Status>();
    web_api::WebServerConfig config;
    config.web_origin = "http://127.0.0.1:5173";
    server_ = async::spawn(runtime.executor(),
                           [l = std::move(*listener), ready = std::optional<web_api::ReadySender>(std::move(ready_tx)),
                            config, hooks, stop = stop_]() mutable -> async::Task<void> {
                             auto shutdown = [stop]() -> async::Task<void> { co_await stop->notified(); };
                             (void)co_await web_api::build_web_router(std::move(l), std::move(ready), config,
                                                                      std::nullopt, nullptr, hooks, shutdown);
                           });
    (void)async::block_on(runtime.executor(), ready_rx.receive());
  }
  LoopbackWebServer(const LoopbackWebServer&) = delete;
  LoopbackWebServer& operator=(const LoopbackWebServer&) = delete;
  ~LoopbackWebServer() {
    stop_->notify_one();
    (void)async::block_on(runtime_.executor(), server_.join());
  }

  std::uint16_t port() const { return port_; }

 private:
  async::Runtime& runtime_;
  std::uint16_t port_ = 0;
  std::shared_ptr<async::Notify> stop_ = std::make_shared<async::Notify>();
  async::TaskHandle server_;
};

}  // namespace tarvo::bench
