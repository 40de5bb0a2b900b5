#include "remote_fixture.h"

#include "common/async/task.h"

namespace tarvo::web_api::test {

std::unique_ptr<TestWebServer> start_remote_server(RemoteServerOptions o) {
  TestServerOptions options;
  options.web_root = o.web_root;
  options.remote_access = o.fixed;
  auto prepare = o.prepare_api;
  options.hooks.bootstrap = [prepare](
                                std::shared_ptr<SavePathGrants>,
                                HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
    auto api = make_web_api_state(WebApiBootstrap{}, std::move(events));
    if (prepare) prepare(*api);
    co_return api;
  };
  RemoteAccessOptions remote;
  remote.tunnel = o.tunnel;
  remote.assertions = o.assertions ? o.assertions : std::make_shared<AccessAssertionVerifier>(std::nullopt);
  install_remote_access_routes(options.hooks, remote);
  return std::make_unique<TestWebServer>(std::move(options));
}

}  // namespace tarvo::web_api::test
