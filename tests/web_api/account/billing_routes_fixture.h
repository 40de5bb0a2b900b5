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
AccountServices least_account_services(const WebServerState& state);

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

  // The server with the account routes over the least services (defined apart, so the tests need no
  // coroutine headers).
  void start();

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
