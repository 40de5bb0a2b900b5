/*
 * Builds the in-process server that the tests talk to over HTTP. The bootstrap hook restores the
 * stored login, fills in the state and hands it to the fixture, so api_ and user_storage_ belong
 * to the server started last.
 */
#include "cloud_routes_fixture.h"

#include "common/async/run_blocking.h"
#include "common/async/task.h"

namespace tarvo::web_api::test {

void CloudRoutes::start_server(bool activate) {
  // Ends the old server first: the assignment at the end would destroy it only after the new one
  // was built over the same data home.
  server_.reset();
  TestServerOptions options;
  options.hooks.bootstrap = [this, activate](
                                std::shared_ptr<SavePathGrants>,
                                HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
    WebApiBootstrap boot;
    boot.data_home = data_home();
    boot.master_key = key_;
    auto create = [this] { return auth::AuthManager::create(store_, key_, data_home(), "web-api"); };
    boot.auth = (co_await async::run_blocking(std::move(create))).value();
    co_await boot.auth->restore_cloud_auth();
    auto api = make_web_api_state(std::move(boot), std::move(events));
    core(*api).data_home = std::make_shared<const std::filesystem::path>(data_home());
    core(*api).user_storage = std::make_shared<storage::CurrentUserStorage>(core(*api).data_home);
    if (activate) {
      // Tenant 42 and user 7 match users/t_42__u_7, the folder user_root() names.
      auto activated = core(*api).user_storage->activate(42, 7);
      if (!activated) co_return tl::unexpected(activated.error());
    }
    core(*api).file_manager = std::make_shared<storage::FileManager>(data_home());
    host_services(*api).save_path_grants = grants_;
    user_storage_ = core(*api).user_storage;
    api_ = api;
    co_return api;
  };
  server_ = std::make_unique<TestWebServer>(std::move(options));
}

}  // namespace tarvo::web_api::test
