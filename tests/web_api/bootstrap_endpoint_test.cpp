/*
 * Serves the bootstrap route from a real test server and checks its answer for a signed-out user,
 * a signed-in user, several workspace settings, several cloud address pairs and a foreign origin.
 * The fixture's start() installs a bootstrap hook that builds the state from the fixture's own
 * members, and the tests then reach into that state to change settings or read the refresh record.
 * Whatever the hook copies, above all the auth manager, has to be set before start(); the clock
 * and the cloud address override can change while the server runs.
 */
#include "web_api/bootstrap_endpoint.h"

#include <gtest/gtest.h>

#include "auth/auth_manager.h"
#include "auth/cloud_endpoints.h"
#include "common/async/block_on.h"
#include "common/async/run_blocking.h"
#include "storage/crypto.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "storage/global_config_store.h"
#include "support/cloud_fixture.h"
#include "web_api/api_core.h"
#include "web_api/host_services.h"
#include "web_server_fixture.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The comparison is byte for byte, so key order, the version text and explicit nulls all count. A
// changed app version or an added capability has to be entered here too.
constexpr const char* kSignedOutBody =
    R"({"apiVersion":"v1","eventVersion":"v1","appVersion":"1.0.6","auth":{"loggedIn":false,"user":null,"tenant":null,"models":[]},"defaultWorkspace":null,"capabilities":{"browserNativeAdapter":false,"backgroundJobs":true,"cloudConfigured":false}})";

// A served API over a data home of its own; `auth` is put into the state when set before start().
class BootstrapEndpoint : public ::testing::Test {
 protected:
  // A test that chose the cloud addresses leaves the environment's to the next.
  void TearDown() override { auth::set_cloud_base_urls_override(std::nullopt); }
  void start() {
    test::TestServerOptions options;
    options.hooks.bootstrap =
        [this](std::shared_ptr<SavePathGrants>,
               HostEventSender events) -> async::Task<Result<std::shared_ptr<WebApiState>>> {
      auto state = make_web_api_state(WebApiBootstrap{}, std::move(events));
      core(*state).boot.data_home = data_;
      auto open = [this] { return storage::file_store::FileStore::open(data_); };
      // The open is awaited before the state is filled, because the root store and the resolver
      // below both take the opened store; a failed open fails the whole bootstrap with the store's
      // own error.
      auto store = co_await async::run_blocking(std::move(open));
      if (!store) co_return fail(store.error());
      core(*state).boot.root_store = *store;
      core(*state).boot.auth = auth_;
      core(*state).user_storage = std::make_shared<storage::CurrentUserStorage>(data_);
      // Reads user_storage from the state, so it has to come after the line that sets it.
      core(*state).store_resolver =
          std::make_shared<StoreResolver>(StoreResolver{*store, core(*state).user_storage});
      // The refresh clock reads clock_now_ at each call, so a test moves time by adding to that
      // member instead of sleeping.
      host_services(*state).auth_refresh->now = [this] { return clock_now_; };
      state_ = state;
      co_return state;
    };
    server_.emplace(std::move(options));
  }
  void set_workspace(const std::string& value) {
    ASSERT_TRUE(core(*state_).boot.root_store->set_config_value("workspacePath", value));
  }
  std::string body() { return server_->get("/api/v1/bootstrap").body; }

  testing::TempDir temp_;
  // Built from temp_, which therefore has to be declared first.
  const fs::path data_ = temp_.path() / "data";
  std::shared_ptr<auth::AuthManager> auth_;
  std::chrono::steady_clock::time_point clock_now_ = std::chrono::steady_clock::now();
  std::shared_ptr<WebApiState> state_;
  // Filled by start(). Declared last so that it is destroyed first, while the members its hook
  // reaches through `this` still exist.
  std::optional<test::TestWebServer> server_;
};

TEST_F(BootstrapEndpoint, SignedOutAnswerIsExact) {
  auth::set_cloud_base_urls_override(auth::CloudEndpoints{"", ""});  // no cloud, whatever the environment
  start();
  auto answer = server_->get("/api/v1/bootstrap", {{"x-tarvo-api-request-id", "req-1"}});
  EXPECT_EQ(answer.status(), 200);
  EXPECT_EQ(answer.body, kSignedOutBody);
  EXPECT_EQ(answer.headers().get("content-type").value_or(""), "application/json");
  EXPECT_EQ(answer.headers().get("x-tarvo-api-request-id").value_or(""), "req-1");
  // The refresh record is written by a request that starts one, so an empty value shows that this
  // request started none.
  EXPECT_FALSE(host_services(*state_).auth_refresh->last_started);  // nobody signed in: no refresh
}

// Both addresses have to hold more than blanks: one empty or made of spaces gives false. The
// override changes between requests to one running server, so the flag is worked out for each
// request and not kept from the start.
TEST_F(BootstrapEndpoint, CloudConfiguredSaysWhetherASignInHasACloudToGoTo) {
  // The page skips a sign-in that could only be refused, so its console shows no failed request.
  const std::pair<auth::CloudEndpoints, bool> cases[] = {
      {{"", ""}, false},
      {{"http://127.0.0.1:9", ""}, false},
      {{"  ", "http://127.0.0.1:9"}, false},
      {{"http://127.0.0.1:9", "http://127.0.0.1:9"}, true},
  };
  start();
  for (const auto& [pair, want] : cases) {
    auth::set_cloud_base_urls_override(pair);
    auto answer = server_->get("/api/v1/bootstrap");
    ASSERT_EQ(answer.status(), 200);
    EXPECT_EQ(nlohmann::json::parse(answer.body)["capabilities"]["cloudConfigured"], want) << pair.tenant;
  }
}

TEST_F(BootstrapEndpoint, DefaultWorkspaceTable) {
  start();
  struct Row {
    std::string setting;
    const char* expected;
  };
  // The display name is the last path component, with either separator and with a trailing one
  // ignored: "/srv/proj/" gives "proj". A bare root has no such component and gets the default
  // label, while a blank setting means no workspace at all.
  const Row rows[] = {
      {"/srv/proj", R"({"id":"configured","displayName":"proj"})"},
      {"/srv/proj/", R"({"id":"configured","displayName":"proj"})"},
      {"C:\\Users\\lin\\工作", R"({"id":"configured","displayName":"工作"})"},
      {"C:\\", R"({"id":"configured","displayName":"默认工作区"})"},
      {"/", R"({"id":"configured","displayName":"默认工作区"})"},
      {"   ", "null"},
      {"", "null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting);
    set_workspace(row.setting);
    auto got = nlohmann::json::parse(body());
    EXPECT_EQ(got["defaultWorkspace"], nlohmann::json::parse(row.expected));
  }
  // The table can only store strings, so the case of a setting that was never written is checked
  // on the function itself.
  EXPECT_EQ(default_workspace_value(std::nullopt), nullptr);
}

TEST_F(BootstrapEndpoint, ForeignOriginIsRefusedWithoutRequestId) {
  start();
  auto answer =
      server_->get("/api/v1/bootstrap", {{"origin", "http://evil.example"}, {"x-tarvo-api-request-id", "r"}});
  EXPECT_EQ(answer.status(), 403);
  EXPECT_EQ(nlohmann::json::parse(answer.body)["error"], "origin forbidden");
  // The id was sent with the request, so its absence shows that the refusal does not echo it as a
  // normal answer does.
  EXPECT_FALSE(answer.headers().get("x-tarvo-api-request-id"));
}

TEST_F(BootstrapEndpoint, SignedInCallsStartOneRefreshPerMinute) {
  tarvo::test::CloudFixture cloud;
  tarvo::test::ScopedCloudEnv env(cloud.base_url());
  auto key = storage::load_master_key(data_ / "crypto");
  ASSERT_TRUE(key);
  auto global =
      std::make_shared<storage::GlobalConfigStore>(storage::GlobalConfigStore::open(data_ / "global"));
  auth_ = auth::AuthManager::create(global, *key, data_, "web-api", {});
  auth::CloudAuth login;
  const auth::client::UtcTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  login.access_token = "at-1";
  login.access_expires_at = now + 1h;
  login.refresh_token = "rt-1";
  login.refresh_expires_at = now + 24h;
  login.session_key = "sk-1";
  login.session_key_expires_at = now + 1h;
  login.user = auth::UserInfo{7, "Lin", "lin@acme", "admin"};
  login.tenant.id = 42;
  login.tenant.name = "Acme";
  login.tenant.balance = "12.50";
  ASSERT_TRUE(auth_->save_cloud_auth(login));
  cloud.account().accept_access_token("at-1");
  cloud.account().accept_refresh_token("rt-1");
  cloud.account().accept_session_key("sk-1");
  // auth_ has to be complete by now, since the bootstrap hook copies the pointer into the state.
  start();
  async::block_on(server_->runtime().executor(), auth_->restore_cloud_auth());

  // The ordered parser keeps the keys as they were sent; the plain json type would sort them and
  // hide a changed order.
  auto first = nlohmann::ordered_json::parse(body());
  EXPECT_EQ(first["auth"]["loggedIn"], true);
  EXPECT_EQ(first["auth"]["user"]["id"], 7);
  const auto tenant = first["auth"]["tenant"];
  std::vector<std::string> keys;
  for (auto it = tenant.begin(); it != tenant.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "balance", "tenantType", "productName", "logoUrl",
                                            "accentColor", "primaryColor", "bgColor", "sidebarBgColor",
                                            "fontFamily"}));
  EXPECT_EQ(tenant["logoUrl"], nullptr);
  ASSERT_TRUE(cloud.account().wait_for_calls(tarvo::test::AccountEndpoint::Refresh, 1))
      << "no refresh was started";

  clock_now_ += 10s;
  (void)body();
  // 10 s and 49 s make 59 s since the first refresh, one second short of the next one.
  clock_now_ += 49s;
  (void)body();
  EXPECT_EQ(cloud.account().count(tarvo::test::AccountEndpoint::Refresh), 1u);
  clock_now_ += 1s;  // 60 s after the first start
  (void)body();
  ASSERT_TRUE(cloud.account().wait_for_calls(tarvo::test::AccountEndpoint::Refresh, 2))
      << "the next minute started none";
  // The server goes before the local cloud fixture does; left to the test fixture's own
  // destruction, it would outlive the cloud it calls.
  server_.reset();
}

}  // namespace
}  // namespace tarvo::web_api
