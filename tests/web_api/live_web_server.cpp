/*
 * Starts the test server with the real bootstrap and gives scripted answers to execution-lease
 * calls. start() keeps the state that the bootstrap hook builds, so tests can reach it beside the
 * server. The lease methods count their calls, and wait_stop holds its caller until the test
 * declares the lease lost.
 */
#include "live_web_server.h"

#include "common/async/task.h"

namespace tarvo::web_api::test {

void LiveWebServer::start() {
  TestServerOptions options;
  options.hooks.bootstrap = [this](
                                std::shared_ptr<SavePathGrants> grants,
                                HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
    WebApiBootstrapOptions o;
    o.runtime_cache_root = root_ / "runtimes";
    auto built = co_await web_api_bootstrap(std::move(grants), std::move(events), std::move(o));
    if (built) api_ = *built;
    co_return built;
  };
  server_ = std::make_unique<TestWebServer>(std::move(options));
}

async::Task<Result<LeaseAnswer>> ScriptedLeases::acquire(
    std::string type, std::string id, std::optional<std::chrono::system_clock::time_point> at,
    std::shared_ptr<const storage::AccountHandle>) {
  {
    std::lock_guard lock(mutex);
    scheduled.push_back(at);
  }
  asked_with_instant = at.has_value();
  const int n = ++acquired;
  LeaseAnswer a{kind_, std::nullopt};
  // Other outcomes carry no lease. Tokens are numbered by call, so the first is "token-1".
  if (kind_ == LeaseAcquisition::Acquired) a.lease = ExecutionLease{type, id, "token-" + std::to_string(n)};
  co_return a;
}

async::Task<void> ScriptedLeases::release(ExecutionLease) {
  ++released;
  co_return;
}

async::Task<Status> ScriptedLeases::complete(ExecutionLease) {
  ++completed;
  co_return Status{};
}

async::Task<void> ScriptedLeases::wait_stop(ExecutionLease) {
  // Subscribed before the count rises, so a test that sees `watching` grow knows a receiver
  // exists. A loss declared earlier ends the loop at its first check.
  async::CancelSignalReceiver lost = lost_.subscribe();
  ++watching;
  while (!lost.current())
    if (!co_await lost.changed()) co_return;
}

}  // namespace tarvo::web_api::test
