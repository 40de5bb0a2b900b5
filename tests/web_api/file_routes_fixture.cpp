/*
 * Builds server options whose bootstrap hook puts the fixture's own store, user storage and file
 * manager into the web API state, so a test and the routes it calls share the same objects.
 */
#include "file_routes_fixture.h"

#include "common/async/task.h"

namespace tarvo::web_api::test {

TestServerOptions FileRoutesTest::options() {
  TestServerOptions o;
  // Captures the fixture by pointer, so it must outlive the hook.
  o.hooks.bootstrap = [this](std::shared_ptr<SavePathGrants>,
                             HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
    auto api = make_web_api_state(WebApiBootstrap{}, std::move(events));
    core(*api).boot.data_home = data_home_;
    core(*api).boot.root_store = store_;
    core(*api).data_home = std::make_shared<const fs::path>(data_home_);
    core(*api).user_storage = user_storage_;
    core(*api).file_manager = file_manager_;
    core(*api).store_resolver = std::make_shared<StoreResolver>(StoreResolver{store_, user_storage_});
    co_return api;
  };
  return o;
}

}  // namespace tarvo::web_api::test
