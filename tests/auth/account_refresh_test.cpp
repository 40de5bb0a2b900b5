#include "auth/account_refresh.h"

#include <thread>

#include <gtest/gtest.h>

#include "auth/auth_manager.h"
#include "auth_test_support.h"
#include "common/async/block_on.h"

namespace tarvo::auth_test {
namespace {

using namespace std::chrono_literals;
using namespace tarvo::auth;
using test::AccountEndpoint;
using test::AccountMode;
namespace fs = std::filesystem;
namespace testing = tarvo::auth::testing;

class AccountRefresh : public testing::AuthTest {
 protected:
  std::size_t network_calls() const {
    return account_->count(AccountEndpoint::SessionKeys) + account_->count(AccountEndpoint::Refresh) +
           account_->count(AccountEndpoint::Profile);
  }
};

TEST_F(AccountRefresh, RotatesTokensKeepsAFreshKeyAndStoresTheProfile) {
  auto m = signed_in(testing::make_login(now(), "1", 1h, 2h, 48h));
  testing::LogTail log;
  AccountState state = run(m->refresh_auth_info());
  ASSERT_TRUE(state.logged_in);
  EXPECT_EQ(state.user->role, "admin");
  EXPECT_EQ(state.tenant->product_name, "Acme AI");
  EXPECT_EQ(account_->count(AccountEndpoint::SessionKeys), 0u);
  EXPECT_TRUE(log.contains("[refresh_auth_info] keeping existing session_key (expires_at="));
  EXPECT_TRUE(log.contains("skipping create"));
  auto disk = stored(m);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->refresh_token, "rt-f1");
  EXPECT_EQ(disk->session_key, "sk-1");
  EXPECT_EQ(run(m->current_login()), disk);
}

TEST_F(AccountRefresh, AdoptsTheLoginAnotherProcessRotated) {
  auto m = signed_in(testing::make_login(now(), "1", 1h, 2h, 48h));
  auth::CloudAuth rotated = testing::make_login(now(), "2", 1h, 2h, 48h);
  ASSERT_TRUE(manager("cli")->save_cloud_auth(rotated));
  account_->accept_refresh_token("rt-2");
  AccountState state = run(m->refresh_auth_info());
  EXPECT_TRUE(state.logged_in);
  auto call = account_->calls(AccountEndpoint::Refresh).at(0);
  EXPECT_EQ(nlohmann::json::parse(call.request.body)["refresh_token"], "rt-2");
}

TEST_F(AccountRefresh, PeerSignOutClearsMemoryWithoutARequest) {
  auto m = signed_in(testing::make_login(now(), "1", 1h, 2h, 48h));
  fs::remove(stored_path());
  AccountState state = run(m->refresh_auth_info());
  EXPECT_FALSE(state.logged_in);
  EXPECT_FALSE(run(m->current_login()));
  EXPECT_EQ(network_calls(), 0u);
}

TEST_F(AccountRefresh, ExpiredTokensMakeNoRequest) {
  auth::CloudAuth login = testing::make_login(now(), "1", -1s, -1s, -1s);
  auto m = signed_in(login);
  AccountState state = run(m->refresh_auth_info());
  EXPECT_TRUE(state.logged_in);
  EXPECT_EQ(network_calls(), 0u);
  EXPECT_EQ(stored(m), login);
}

TEST_F(AccountRefresh, ExpiredNewKeyIsDroppedButTheTokensAreCommitted) {
  auto m = signed_in(testing::make_login(now(), "1", -1s, 2h, 48h));
  account_->set_session_key_shape(std::nullopt, -5s);
  testing::LogTail log;
  AccountState state = run(m->refresh_auth_info());
  EXPECT_TRUE(state.logged_in);
  EXPECT_TRUE(log.contains("refresh_auth_info: server returned expired session key, keeping existing"));
  auto disk = stored(m);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->refresh_token, "rt-f1");
  EXPECT_EQ(disk->session_key, "sk-1");
}

TEST_F(AccountRefresh, GenerationChangeDiscardsRotatedTokens) {
  auth::CloudAuth login = testing::make_login(now(), "1", 1h, 2h, 48h);
  auto m = signed_in(login);
  account_->set_delay(AccountEndpoint::Refresh, 200ms);
  std::thread logout([&] {
    account_->wait_for_calls(AccountEndpoint::Refresh, 1);
    m->bump_generation();
  });
  testing::LogTail log;
  run(m->refresh_auth_info());
  logout.join();
  EXPECT_TRUE(log.contains("refresh_auth_info: generation changed mid-refresh, discarding rotated tokens"));
  EXPECT_EQ(stored(m), login);
  EXPECT_EQ(run(m->current_login()), login);
}

TEST_F(AccountRefresh, RevokedRefreshRaisesTheGenerationAndKeepsTheLogin) {
  auth::CloudAuth login = testing::make_login(now(), "1", 1h, 2h, 48h);
  auto m = signed_in(login);
  account_->set_mode(AccountEndpoint::Refresh, AccountMode::Reject401);
  account_->set_profile({{"id", 7}, {"name", "Renamed"}}, test::AccountApiFixture::default_tenant());
  const auto generation = m->credential_generation();
  AccountState state = run(m->refresh_auth_info());
  EXPECT_EQ(m->credential_generation(), generation + 1);
  EXPECT_TRUE(state.logged_in);
  EXPECT_EQ(state.user->name, "Lin") << "the profile read after the 401 is not kept";
  EXPECT_EQ(stored(m), login);
}

TEST_F(AccountRefresh, TransientRefreshFailureStillUpdatesTheProfile) {
  auto m = signed_in(testing::make_login(now(), "1", 1h, 2h, 48h));
  account_->set_mode(AccountEndpoint::Refresh, AccountMode::Unavailable503);
  account_->set_profile({{"id", 7}, {"name", "Renamed"}, {"username", "lin@acme"}},
                        {{"id", 42}, {"name", "Acme"}});
  AccountState state = run(m->refresh_auth_info());
  ASSERT_TRUE(state.logged_in);
  EXPECT_EQ(state.user->name, "Renamed");
  EXPECT_EQ(state.user->role, "member");
  auto disk = stored(m);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->user.name, "Renamed");
  EXPECT_EQ(disk->refresh_token, "rt-1");
  EXPECT_EQ(account_->calls(AccountEndpoint::Profile).at(0).request.header("Authorization"), "Bearer sk-1");
}

TEST_F(AccountRefresh, WithoutMasterKeyNothingIsCommitted) {
  auth::CloudAuth login = testing::make_login(now(), "1", 1h, 2h, 48h);
  auto m = manager("cli", false);
  tarvo::testing::write_text_file(stored_path(), cloud_auth_to_json(login));  // an old plaintext file
  run(m->restore_cloud_auth());
  account_->accept_refresh_token("rt-1");
  account_->accept_session_key("sk-1");
  testing::LogTail log;
  AccountState state = run(m->refresh_auth_info());
  EXPECT_TRUE(state.logged_in);
  EXPECT_TRUE(
      log.contains("refresh_auth_info: persist failed, NOT committing new tokens to memory: "
                   "Failed to encrypt cloud auth: "));
  EXPECT_EQ(run(m->current_login())->refresh_token, "rt-1");
  EXPECT_EQ(tarvo::testing::read_text_file(stored_path()), cloud_auth_to_json(login));
}

TEST_F(AccountRefresh, AccountStateJson) {
  EXPECT_EQ(account_state_to_json(AccountState{}).dump(),
            R"({"loggedIn":false,"user":null,"tenant":null,"models":[]})");
  AccountState in;
  in.logged_in = true;
  in.user = UserInfo{1, "N", "u", "member"};
  in.tenant = TenantInfo{};
  in.tenant->id = 2;
  const auto j = account_state_to_json(in);
  EXPECT_EQ(j["user"].dump(), R"({"id":1,"name":"N","username":"u","role":"member"})");
  EXPECT_EQ(j["tenant"].size(), 11u);
  EXPECT_TRUE(j["tenant"]["logoUrl"].is_null());
}

TEST_F(AccountRefresh, ModelListJson) {
  EXPECT_EQ(available_models_to_json({}).dump(), "[]");
  EXPECT_EQ(
      available_models_to_json({{"default-chat", "默认对话", "chat"}, {"r1", "r1", "reasoner"}}).dump(),
      R"([{"id":"default-chat","name":"默认对话","modelType":"chat"},{"id":"r1","name":"r1","modelType":"reasoner"}])");
}

}  // namespace
}  // namespace tarvo::auth_test
