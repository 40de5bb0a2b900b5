/*
 * Starts each test's server once the temporary home exists, with a bootstrap hook that builds the
 * web API state and leaves a second reference to it for the test.
 */
#include "conversation_routes_fixture.h"

#include "common/async/task.h"

namespace tarvo::web_api::test {

void ConversationServerTest::SetUp() {
  FreshHomeTest::SetUp();
  TestServerOptions options;
  const fs::path home = tarvo_home();
  // The slot is captured by value, so the hook shares it without touching the fixture.
  options.hooks.bootstrap = [home, slot = api_slot_](
                                std::shared_ptr<SavePathGrants>,
                                HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
    // Named arguments: g++ 12 destroys a temporary of a co_await's full expression twice.
    fs::path data_home = home;
    WebApiBootstrap boot;
    auto api = co_await home_web_api_state(std::move(data_home), std::move(events), std::move(boot));
    if (api) *slot = *api;
    co_return api;
  };
  server_ = std::make_unique<TestWebServer>(std::move(options));
}

}  // namespace tarvo::web_api::test
