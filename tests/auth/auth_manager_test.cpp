#include "auth/auth_manager.h"

#include <thread>

#include <gtest/gtest.h>

#include "auth/auth_start.h"
#include "auth_test_support.h"
#include "common/async/block_on.h"
#include "common/uuid.h"
#include "peer_process.h"

namespace tarvo::auth_test {
namespace {

using namespace std::chrono_literals;
using namespace tarvo::auth;
using test::AccountEndpoint;
namespace fs = std::filesystem;
namespace testing = tarvo::auth::testing;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

class AuthManager : public testing::AuthTest {};

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST_F(AuthManager, StartOnAnEmptyHomeCreatesTheDeviceIdAndAnEmptyLockFile) {
  testing::LogTail log;
  auto first = run(start_auth_manager(data_home(), "web-api"));
  const std::string id = read_text_file(data_home() / "device_id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(Uuid::parse(id)) << id;
  EXPECT_EQ(first->device_id(), id);
  ASSERT_TRUE(fs::exists(lock_path()));
  EXPECT_EQ(fs::file_size(lock_path()), 0u);
  EXPECT_TRUE(first->has_credential_lock());

  const std::string& instance = first->instance_id();
  ASSERT_EQ(instance.size(), 35u);
  EXPECT_EQ(instance.substr(0, 3), "am-");
  EXPECT_TRUE(is_lower_hex(instance.substr(3)));
  EXPECT_TRUE(log.contains("[AuthManager] instance=" + instance + " owner=web-api device_id=" + id));

  auto second = run(start_auth_manager(data_home(), "web-api"));
  EXPECT_EQ(second->device_id(), id);
  EXPECT_NE(second->instance_id(), instance);
  EXPECT_EQ(read_text_file(data_home() / "device_id"), id);
  EXPECT_EQ(fs::file_size(lock_path()), 0u);
}

TEST_F(AuthManager, DeviceIdFileIsTrimmedOrRepaired) {
  struct Case {
    std::string content;
    std::optional<std::string> kept;  // none: replaced by a new UUID
  };
  for (const Case& c : {Case{"  abc \n", "abc"}, Case{std::string(64, 'x'), std::string(64, 'x')},
                        Case{std::string(65, 'x'), std::nullopt}, Case{" \t\n", std::nullopt},
                        Case{"\xE3\x80\x80id\xE3\x80\x80", "id"}}) {
    write_text_file(data_home() / "device_id", c.content);
    testing::LogTail log;
    const std::string id = manager()->device_id();
    if (c.kept) {
      EXPECT_EQ(id, *c.kept);
      EXPECT_EQ(read_text_file(data_home() / "device_id"), c.content) << "a valid file is left as it is";
    } else {
      EXPECT_TRUE(Uuid::parse(id)) << id;
      EXPECT_EQ(read_text_file(data_home() / "device_id"), id);
      EXPECT_TRUE(log.contains("exists but contains no valid id \xE2\x80\x94 repairing it"));
    }
  }
}

TEST_F(AuthManager, UnusableDataHomeStillGivesAWorkingManager) {
  const fs::path home = data_home() / "not-a-folder";
  write_text_file(home, "x");
  testing::LogTail log;
  auto m = auth::AuthManager::create(store_, key_, home, "cli");
  EXPECT_TRUE(Uuid::parse(m->device_id()));
  EXPECT_FALSE(m->has_credential_lock());
  EXPECT_TRUE(log.contains("\xE2\x80\x94 using ephemeral id this session"));
  EXPECT_TRUE(log.contains("Failed to create auth dir for credential lock: "));
  EXPECT_TRUE(log.contains("cross-process credential locking is DISABLED (fail-closed): "));
  EXPECT_EQ(read_text_file(home), "x");

  auto key = run(m->get_session_key());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "凭证锁不可用，拒绝刷新登录状态");
}

TEST_F(AuthManager, BrokenStoredLoginIsRemovedAtStart) {
  write_text_file(stored_path(), "garbage");
  testing::LogTail log;
  auto m = run(start_auth_manager(data_home(), "web-api"));
  EXPECT_FALSE(fs::exists(stored_path()));
  EXPECT_TRUE(log.contains("Failed to restore cloud auth, clearing persisted file (will force re-login): "));
  EXPECT_FALSE(run(m->current_account_info()).logged_in);
}

TEST_F(AuthManager, BrokenStoredLoginIsKeptWithoutTheLockFile) {
  fs::create_directories(lock_path());  // a folder where the lock file belongs: it cannot be opened
  write_text_file(stored_path(), "garbage");
  testing::LogTail log;
  auto m = manager();
  EXPECT_FALSE(m->has_credential_lock());
  run(m->restore_cloud_auth());
  EXPECT_EQ(read_text_file(stored_path()), "garbage");
  EXPECT_TRUE(log.contains("[AuthManager] instance=" + m->instance_id() +
                           " owner=web-api clear_persisted_auth: "
                           "credential lock unavailable, NOT deleting persisted auth (fail-closed)"));
}

TEST_F(AuthManager, RestoredLoginAnswersTheAccountQueries) {
  auto signed_out = manager();
  AccountState none = run(signed_out->current_account_info());
  EXPECT_FALSE(none.logged_in);
  EXPECT_FALSE(none.user);
  EXPECT_FALSE(none.tenant);
  EXPECT_TRUE(none.models.empty());
  EXPECT_FALSE(run(signed_out->current_account_ids()));

  auth::CloudAuth login = testing::make_login(now(), "1", -1h, -1h, -1h);  // expiries are not checked here
  testing::LogTail log;
  auto m = signed_in(login);
  AccountState state = run(m->current_account_info());
  EXPECT_TRUE(state.logged_in);
  EXPECT_EQ(state.user, login.user);
  EXPECT_EQ(state.tenant, login.tenant);
  EXPECT_EQ(run(m->current_account_ids()), (std::pair<std::int64_t, std::int64_t>{42, 7}));
  EXPECT_TRUE(log.contains("Restored cloud auth for user 'lin@acme' (access_expires_at="));
  EXPECT_EQ(log.text().find("at-1"), std::string::npos) << "no token in the log";
}

TEST_F(AuthManager, LockFileContentIsNeverTouched) {
  write_text_file(lock_path(), "left by an older version");
  auto m = signed_in(testing::make_login(now(), "1", -1h, 2h, 48h));
  ASSERT_TRUE(run(m->get_session_key()));
  run(m->invalidate_session_key());
  run(m->refresh_auth_info());
  EXPECT_EQ(read_text_file(lock_path()), "left by an older version");
}

TEST_F(AuthManager, TwoManagersOfOneHomeExcludeEachOtherAndAdoptTheRotatedLogin) {
  // Both hold the same stale login; the first refreshes (slowly), the second must wait for it and then take
  // the rotated login from disk instead of refreshing with a token the service has already retired.
  auth::CloudAuth login = testing::make_login(now(), "1", -1h, -1h, 48h);
  auto first = signed_in(login);
  auto second = manager("cli");
  run(second->restore_cloud_auth());
  account_->set_delay(AccountEndpoint::Refresh, 800ms);

  std::optional<client::AuthResult<std::string>> first_key;
  std::thread t([&] { first_key = run(first->get_session_key()); });
  ASSERT_TRUE(account_->wait_for_calls(AccountEndpoint::Refresh, 1));
  auto second_key = run(second->get_session_key());
  t.join();
  ASSERT_TRUE(first_key && *first_key) << first_key->error().full_text();
  ASSERT_TRUE(second_key) << second_key.error().full_text();
  EXPECT_EQ(account_->issued_session_keys().size(), 1u);
  EXPECT_EQ(*second_key, **first_key);
  EXPECT_EQ(account_->count(AccountEndpoint::Refresh), 1u);
  EXPECT_EQ(account_->count(AccountEndpoint::SessionKeys), 1u);
}

TEST_F(AuthManager, TwoProcessesStartingTogetherShareOneDeviceId) {
  std::vector<testing::PeerAnswer> answers(2);
  std::vector<std::thread> peers;
  for (auto& a : answers)
    peers.emplace_back([&] { a = testing::run_peer("device", data_home(), account_->base_url()); });
  for (auto& p : peers) p.join();
  for (const auto& a : answers) ASSERT_TRUE(a.ran) << a.diagnostics;
  EXPECT_EQ(answers[0].answer, answers[1].answer);
  EXPECT_EQ(read_text_file(data_home() / "device_id"), answers[0].answer);
  EXPECT_EQ(answers[0].answer.size(), 36u);
}

}  // namespace
}  // namespace tarvo::auth_test
