/*
 * Starts the loopback server behind the billing tests through two hooks. The bootstrap hook builds
 * the API state around an AuthManager made from the fixture's store and key; the router hook wraps
 * that state in a WebServerState and binds the account routes to it. Those routes take their
 * services from least_account_services, which keeps what account_services supplies but swaps the
 * runtime steps for stubs that finish at once. The store and key must be set before start() runs.
 */
#include "billing_routes_fixture.h"

#include "common/async/run_blocking.h"
#include "common/async/task.h"

namespace tarvo::web_api::test {

AccountServices least_account_services(const WebServerState& state) {
  AccountServices s = account_services(state);
  s.run_user_scope_migrations = [](std::int64_t, std::int64_t) -> async::Task<Status> { co_return Status(); };
  s.reset_agent_runtime_services = s.clear_agent_runtime_cache = s.schedule_auth_refresh =
      s.close_all_mcp_servers = []() -> async::Task<void> { co_return; };
  s.restore_mcp_servers = []() -> async::Task<Status> { co_return Status(); };
  s.power_assertion = [](bool) -> async::Task<Status> { co_return Status(); };
  s.set_workspace_root = [](std::filesystem::path) {};
  return s;
}

void BillingRoutesTest::start() {
  TestServerOptions options;
  options.hooks.bootstrap = [this](
                                std::shared_ptr<SavePathGrants>,
                                HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
    WebApiBootstrap boot;
    boot.data_home = tarvo_home();
    boot.master_key = key_;
    auto create = [this] { return auth::AuthManager::create(store_, key_, tarvo_home(), "web-api"); };
    auto created = co_await async::run_blocking(std::move(create));
    boot.auth = created.value();
    co_await boot.auth->restore_cloud_auth();
    auto api = make_web_api_state(std::move(boot), std::move(events));
    // data_home goes in first because user_storage is built from that same shared pointer on the
    // next line.
    core(*api).data_home = std::make_shared<const std::filesystem::path>(tarvo_home());
    core(*api).user_storage = std::make_shared<storage::CurrentUserStorage>(core(*api).data_home);
    core(*api).file_manager = std::make_shared<storage::FileManager>(tarvo_home());
    co_return api;
  };
  options.hooks.build_v1_router = [](net::Router& router, WebServerConfig config,
                                     std::shared_ptr<WebApiState> api) {
    auto state = std::make_shared<WebServerState>(config, std::nullopt, api, core(*api).host_events);
    // The account routes as the table binds them, over the least services.
    V1Router table;
    register_account_routes(table, least_account_services);
    // A table that failed to register must not be bound. ASSERT_TRUE is usable here because the
    // hook returns void.
    ASSERT_TRUE(table.status());
    ASSERT_TRUE(table.bind_into(router, state));
  };
  server_ = std::make_unique<TestWebServer>(std::move(options));
}

}  // namespace tarvo::web_api::test
