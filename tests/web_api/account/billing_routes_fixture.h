#pragma once
// The registration, reset and billing routes on a real loopback server over a real AuthManager, talking to
// the loopback account service. Sign-in goes through the real sign-in route with the least services around
// it (nothing of the account's runtime is brought up: these routes only need the login).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/auth_test_support.h"
#include "common/async/run_blocking.h"
#include "storage/crypto.h"
#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "storage/global_config_store.h"
#include "support/cloud_fixture.h"
#include "web_api/account/account_route_table.h"
#include "web_api/account/account_routes.h"
#include "web_api/account/billing_routes.h"
#include "web_api/api_core.h"
#include "web_api/http/v1_router.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api::test {

inline constexpr const char* kForeignOrigin = "http://evil.example";
inline const std::string kSignedOutAnswer = R"({"error":"未登录","code":"auth_error"})";

// The account's services reduced to the login: nothing else is brought up or taken down.
inline AccountServices least_account_services(const WebServerState& state) {
  AccountServices s = account_services(state);
  s.run_user_scope_migrations = [](std::int64_t, std::int64_t) -> async::Task<Status> { co_return Status(); };
  s.reset_agent_runtime_services = s.clear_agent_runtime_cache = s.schedule_auth_refresh =
      s.close_all_mcp_servers = []() -> async::Task<void> { co_return; };
  s.restore_mcp_servers = []() -> async::Task<Status> { co_return Status(); };
  s.power_assertion = [](bool) -> async::Task<Status> { co_return Status(); };
  s.set_workspace_root = [](std::filesystem::path) {};
  return s;
}

class BillingRoutesTest : public tarvo::testing::FreshHomeTest {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    FreshHomeTest::SetUp();
    auth::testing::process_log_dir();
    cloud_ = std::make_unique<tarvo::test::CloudFixture>();
    account_ = &cloud_->account();
    account_->accept_login("alice", "pw");
    cloud_env_ = std::make_unique<tarvo::test::ScopedCloudEnv>(cloud_->base_url());
    store_ = std::make_shared<storage::GlobalConfigStore>(
        storage::GlobalConfigStore::open(tarvo_home() / "global"));
    auto key = storage::load_master_key(tarvo_home() / "crypto");
    ASSERT_TRUE(key) << key.error().full_text();
    key_ = *key;
    start();
  }
  void TearDown() override {
    server_.reset();
    cloud_env_.reset();
    cloud_.reset();
    FreshHomeTest::TearDown();
  }

  void start() {
    TestServerOptions options;
    options.hooks.bootstrap =
        [this](std::shared_ptr<SavePathGrants>,
               HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
      WebApiBootstrap boot;
      boot.data_home = tarvo_home();
      boot.master_key = key_;
      auto create = [this] { return auth::AuthManager::create(store_, key_, tarvo_home(), "web-api"); };
      auto created = co_await async::run_blocking(std::move(create));
      boot.auth = created.value();
      co_await boot.auth->restore_cloud_auth();
      auto api = make_web_api_state(std::move(boot), std::move(events));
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
      ASSERT_TRUE(table.status());
      ASSERT_TRUE(table.bind_into(router, state));
    };
    server_ = std::make_unique<TestWebServer>(std::move(options));
  }

  net::HttpResponse send(net::HttpMethod method, const std::string& path,
                         std::optional<std::string> body = std::nullopt, const char* origin = nullptr) {
    auto r = net::HttpRequest::make(method, server_->url("/api/v1" + path));
    if (body) r.json(*body);
    if (origin) r.header("Origin", origin);
    return server_->send(std::move(r));
  }
  net::HttpResponse get(const std::string& path, const char* origin = nullptr) {
    return send(net::HttpMethod::get, path, std::nullopt, origin);
  }
  net::HttpResponse post(const std::string& path, std::optional<std::string> body = std::nullopt,
                         const char* origin = nullptr) {
    return send(net::HttpMethod::post, path, std::move(body), origin);
  }
  void sign_in() {
    auto r = post("/account/session", json{{"username", "alice"}, {"password", "pw"}}.dump());
    ASSERT_EQ(r.status(), 200) << r.text();
  }
  // The requests of every billing endpoint that reached the service.
  std::size_t billing_calls() const {
    using E = tarvo::test::AccountEndpoint;
    std::size_t n = 0;
    for (E e : {E::BillingSummary, E::RechargeOptions, E::RechargeOrderList, E::RechargeOrderCreate,
                E::RechargeOrder, E::RechargeOrderClose, E::UsageRecords})
      n += account_->count(e);
    return n;
  }
  // The answer's body parsed; a test failure when it is no JSON.
  static json body_of(const net::HttpResponse& r) {
    json value = json::parse(r.text(), nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << r.text();
    return value;
  }

  std::unique_ptr<tarvo::test::CloudFixture> cloud_;
  tarvo::test::AccountApiFixture* account_ = nullptr;
  std::unique_ptr<tarvo::test::ScopedCloudEnv> cloud_env_;
  std::shared_ptr<storage::GlobalConfigStore> store_;
  std::shared_ptr<const storage::SecureStorage> key_;
  std::unique_ptr<TestWebServer> server_;
};

}  // namespace tarvo::web_api::test
