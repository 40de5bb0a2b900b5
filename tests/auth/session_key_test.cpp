#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth_manager.h"
#include "auth/session_key_errors.h"
#include "auth_test_support.h"
#include "common/async/block_on.h"
#include "common/async/task.h"
#include "peer_process.h"
#include "platform/files.h"

namespace tarvo::auth_test {
namespace {

using namespace std::chrono_literals;
using namespace tarvo::auth;
using test::AccountEndpoint;
using test::AccountMode;
namespace fs = std::filesystem;
namespace testing = tarvo::auth::testing;

class SessionKey : public testing::AuthTest {
 protected:
  // Registers handlers that record, in order, what they were told.
  void record_handlers(const std::shared_ptr<auth::AuthManager>& m) {
    run(m->add_deactivation_handler([this]() -> async::Task<void> {
      events_.push_back("deactivated");
      co_return;
    }));
    run(m->add_revoked_handler([this](std::string message) -> async::Task<void> {
      events_.push_back("revoked: " + message);
      co_return;
    }));
  }
  std::vector<std::string> events_;
};

// The peer side of the two-process tests; see peer_process.h.
TEST_F(SessionKey, PeerProcessRole) {
  if (testing::peer_role().empty())
    GTEST_SKIP() << "runs only as the second process of the two-process tests";
  testing::act_as_peer();
}

TEST_F(SessionKey, CachedKeyMustOutliveTheMargin) {
  struct Case {
    std::chrono::seconds key_in;
    bool cached;
  };
  for (const Case& c : {Case{61s, true}, Case{60s, false}, Case{-1s, false}}) {
    auth::CloudAuth login =
        testing::make_login(now(), "c" + std::to_string(c.key_in.count()), c.key_in, 2h, 48h);
    auto m = signed_in(login);
    const std::size_t before = account_->count(AccountEndpoint::SessionKeys);
    auto key = run(m->get_session_key());
    ASSERT_TRUE(key) << key.error().full_text();
    EXPECT_EQ(*key == login.session_key, c.cached) << c.key_in.count();
    EXPECT_EQ(account_->count(AccountEndpoint::SessionKeys) - before, c.cached ? 0u : 1u);
  }
}

TEST_F(SessionKey, FreshKeyNeedsNeitherTheStoreNorTheLock) {
  auto m = signed_in(testing::make_login(now(), "1", 2h, 2h, 48h));
  // Another holder keeps the credential lock and the stored login is unreadable: a fresh key still comes
  // straight from memory.
  auto other = platform::RangeLockFile::open(lock_path());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->lock_exclusive(0, 1));
  tarvo::testing::write_text_file(stored_path(), "garbage");
  auto pending = std::async(std::launch::async, [&] { return run(m->get_session_key()); });
  const bool answered = pending.wait_for(30s) == std::future_status::ready;
  ASSERT_TRUE(other->unlock(0, 1));
  ASSERT_TRUE(answered) << "the fast path waited for the lock";
  auto key = pending.get();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "sk-1");
}

TEST_F(SessionKey, RenewalIsStoredAndCarriesTheDeviceId) {
  auto m = signed_in(testing::make_login(now(), "1", -1s, 2h, 48h));
  testing::LogTail log;
  auto key = run(m->get_session_key());
  ASSERT_TRUE(key) << key.error().full_text();
  EXPECT_EQ(*key, "sk-f1");
  auto disk = stored(m);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->session_key, "sk-f1");
  EXPECT_EQ(disk->refresh_token, "rt-1");
  auto call = account_->calls(AccountEndpoint::SessionKeys).at(0);
  EXPECT_EQ(call.request.header("Authorization"), "Bearer at-1");
  EXPECT_EQ(nlohmann::json::parse(call.request.body)["device_id"], m->device_id());
  EXPECT_TRUE(log.contains("[get_session_key] renewed via access_token (len=5, expires_at="));
  EXPECT_TRUE(log.contains("refresh_token_fp=" + token_fingerprint("rt-1")));
  for (const char* secret : {"sk-f1", "at-1", "rt-1"}) EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST_F(SessionKey, TwoTasksWithAStaleKeyMakeOneRequest) {
  auto m = signed_in(testing::make_login(now(), "1", -1s, 2h, 48h));
  account_->set_delay(AccountEndpoint::SessionKeys, 300ms);
  auto both = [](std::shared_ptr<auth::AuthManager> m)
      -> async::Task<std::pair<client::AuthResult<std::string>, client::AuthResult<std::string>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto a = boost::asio::co_spawn(ex, m->get_session_key(), boost::asio::use_awaitable);
    auto b = boost::asio::co_spawn(ex, m->get_session_key(), boost::asio::use_awaitable);
    auto ra = co_await std::move(a);
    auto rb = co_await std::move(b);
    co_return std::make_pair(std::move(ra), std::move(rb));
  };
  auto [a, b] = run(both(m));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(account_->count(AccountEndpoint::SessionKeys), 1u);
}

TEST_F(SessionKey, FailedCreationFallsBackToTheRefresh) {
  auto m = signed_in(testing::make_login(now(), "1", -1s, 2h, 48h));
  account_->set_mode(AccountEndpoint::SessionKeys, AccountMode::Reset);
  std::thread heal([&] {
    account_->wait_for_calls(AccountEndpoint::Refresh, 1);  // the first creation has failed by now
    account_->set_mode(AccountEndpoint::SessionKeys, AccountMode::Normal);
  });
  account_->set_delay(AccountEndpoint::Refresh, 100ms);
  auto key = run(m->get_session_key());
  heal.join();
  ASSERT_TRUE(key) << key.error().full_text();
  auto calls = account_->calls(AccountEndpoint::SessionKeys);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].request.header("Authorization"), "Bearer at-f1") << "the new access token mints the key";
  auto disk = stored(m);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->refresh_token, "rt-f1");
  EXPECT_EQ(disk->session_key, *key);
  EXPECT_EQ(disk->user.role, "admin");
  EXPECT_EQ(disk->tenant.product_name, "Acme AI");
}

TEST_F(SessionKey, RejectedLoginEndsAndTellsTheHandlers) {
  auth::CloudAuth login = testing::make_login(now(), "1", -1s, 2h, 30s);  // refresh token inside the margin
  auto m = signed_in(login);
  record_handlers(m);
  account_->set_mode(AccountEndpoint::SessionKeys, AccountMode::Reject401);
  const auto generation = m->credential_generation();
  auto key = run(m->get_session_key());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "登录已过期，请重新登录");
  EXPECT_TRUE(key.error().is_session_required());
  EXPECT_FALSE(fs::exists(stored_path()));
  EXPECT_FALSE(run(m->current_account_info()).logged_in);
  EXPECT_EQ(m->credential_generation(), generation + 1);
  EXPECT_EQ(events_, (std::vector<std::string>{"deactivated", "revoked: 登录已过期，请重新登录"}));
  EXPECT_EQ(account_->count(AccountEndpoint::Refresh), 0u);
}

TEST_F(SessionKey, RejectionAdoptsANewerStoredLoginOnce) {
  auth::CloudAuth login = testing::make_login(now(), "1", -1s, 2h, 48h);
  auto m = signed_in(login);
  record_handlers(m);
  account_->set_mode(AccountEndpoint::SessionKeys, AccountMode::Reject401);
  account_->set_mode(AccountEndpoint::Refresh, AccountMode::Reject401);
  // While the refresh is refused, another process stores a newer login.
  account_->set_delay(AccountEndpoint::Refresh, 200ms);
  auth::CloudAuth newer = testing::make_login(now(), "2", 2h, 2h, 48h);
  std::thread other([&] {
    account_->wait_for_calls(AccountEndpoint::Refresh, 1);
    ASSERT_TRUE(manager("cli")->save_cloud_auth(newer));
  });
  testing::LogTail log;
  auto key = run(m->get_session_key());
  other.join();
  ASSERT_TRUE(key) << key.error().full_text();
  EXPECT_EQ(*key, "sk-2");
  EXPECT_TRUE(log.contains("refresh 401 but disk has newer refresh_token fp=" + token_fingerprint("rt-2")));
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(stored(m), newer);
}

TEST_F(SessionKey, LocalExpiryEndsTheLoginWithoutARequest) {
  auto m = signed_in(testing::make_login(now(), "1", -1s, 30s, 59s));
  record_handlers(m);
  const auto generation = m->credential_generation();
  auto key = run(m->get_session_key());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "登录已过期，请重新登录");
  EXPECT_EQ(m->credential_generation(), generation + 1);
  EXPECT_FALSE(fs::exists(stored_path()));
  EXPECT_EQ(events_.size(), 2u);
  EXPECT_EQ(account_->count(AccountEndpoint::SessionKeys) + account_->count(AccountEndpoint::Refresh), 0u);
}

TEST_F(SessionKey, InvalidatedKeyWithinTheThrottleIsHandedOutAgain) {
  auto m = signed_in(testing::make_login(now(), "1", -1s, 2h, 48h));
  auto first = run(m->get_session_key());
  ASSERT_TRUE(first);
  clock_.advance(30s);
  run(m->invalidate_session_key());
  auto disk = stored(m);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->session_key_expires_at.at, now() - 1s) << "marked expired on disk too";

  testing::LogTail log;
  auto again = run(m->get_session_key());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(
      log.contains("[get_session_key] suppressing create_session_key \xE2\x80\x94 last create was 30s ago "
                   "(throttle=60s)"));
  clock_.advance(31s);
  auto renewed = run(m->get_session_key());
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, *first);
  EXPECT_EQ(account_->count(AccountEndpoint::SessionKeys), 2u);
}

TEST_F(SessionKey, UnusableAnswersKeepTheLogin) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::chrono::seconds access_in;
    std::string expect;
    bool rotated_kept;
  };
  const std::vector<Case> cases = {
      {"past refresh expiry", [&] { account_->set_refresh_shape(3600s, -10s); }, -1s,
       "无法获取会话密钥，请稍后重试（网络或服务器暂时不可用）", false},
      {"server errors",
       [&] {
         account_->set_mode(AccountEndpoint::SessionKeys, AccountMode::Unavailable503);
         account_->set_mode(AccountEndpoint::Refresh, AccountMode::ServerError500);
       },
       2h, "无法获取会话密钥，请稍后重试（网络或服务器暂时不可用）", false},
      {"expired keys", [&] { account_->set_session_key_shape(0, -10s); }, 2h,
       "服务器返回了无效的会话密钥有效期", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_cloud();
    fs::remove(stored_path());
    auth::CloudAuth login = testing::make_login(now(), "1", -1s, c.access_in, 48h);
    auto m = signed_in(login);
    c.script();
    auto key = run(m->get_session_key());
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), c.expect);
    EXPECT_FALSE(key.error().is_session_required());
    auto disk = stored(m);
    ASSERT_TRUE(disk);
    auto memory = run(m->current_login());
    ASSERT_TRUE(memory);
    EXPECT_EQ(*memory, *disk);
    if (c.rotated_kept) {
      EXPECT_EQ(disk->refresh_token, account_->issued_refresh_tokens().back());
      EXPECT_EQ(disk->session_key, login.session_key);
    } else {
      EXPECT_EQ(*disk, login);
    }
  }
}

// This device's clock runs ahead of the cloud's by more than an access token lives: the refresh answer's
// access expiry is already past here. The cloud rotated the refresh token, so the rotation is kept and a
// key is made with it; a later renewal still works and the user stays signed in.
TEST_F(SessionKey, AClockAheadOfTheCloudKeepsTheLogin) {
  auto m = signed_in(testing::make_login(now(), "1", -1s, -1s, 48h));
  record_handlers(m);
  account_->set_refresh_shape(-30s, 48h);
  auto key = run(m->get_session_key());
  ASSERT_TRUE(key) << key.error().full_text();
  auto disk = stored(m);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->refresh_token, account_->issued_refresh_tokens().back());
  EXPECT_EQ(disk->session_key, *key);
  // The key's own lifetime is counted from here, so it is used until it runs out; then the rotated
  // refresh token renews it again.
  clock_.advance(2h);
  auto again = run(m->get_session_key());
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_NE(*again, *key);
  EXPECT_TRUE(events_.empty()) << "nobody was signed out";
  EXPECT_EQ(account_->count(AccountEndpoint::Refresh), 2u);
}

TEST_F(SessionKey, StoreDecidesBeforeMemory) {
  // Signed out everywhere.
  auto nobody = manager();
  auto none = run(nobody->get_session_key());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "未登录");
  EXPECT_TRUE(none.error().is_session_required());

  // Another process signed out: memory follows the empty store.
  auto m = signed_in(testing::make_login(now(), "1", -1s, 2h, 48h));
  fs::remove(stored_path());
  auto cleared = run(m->get_session_key());
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message(), "登录状态已变更，请重新登录");
  EXPECT_TRUE(cleared.error().is_session_required());
  EXPECT_FALSE(run(m->current_login()));

  // An unreadable store refuses to renew and leaves memory alone.
  auto kept = signed_in(testing::make_login(now(), "2", -1s, 2h, 48h));
  tarvo::testing::write_text_file(stored_path(), "garbage");
  auto unreadable = run(kept->get_session_key());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "暂时无法读取本地登录状态，请稍后重试");
  EXPECT_TRUE(run(kept->current_login()));
  EXPECT_EQ(tarvo::testing::read_text_file(stored_path()), "garbage");
  EXPECT_EQ(account_->count(AccountEndpoint::SessionKeys), 0u);
}

TEST_F(SessionKey, GenerationChangeDiscardsTheNewKey) {
  auto m = signed_in(testing::make_login(now(), "1", -1s, 2h, 48h));
  account_->set_delay(AccountEndpoint::SessionKeys, 200ms);
  std::thread logout([&] {
    account_->wait_for_calls(AccountEndpoint::SessionKeys, 1);
    m->bump_generation();
  });
  auto key = run(m->get_session_key());
  logout.join();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "登录状态已变更，请重新操作");
  EXPECT_EQ(stored(m)->session_key, "sk-1");
}

TEST_F(SessionKey, SecondProcessRotationIsAdoptedWithoutARequest) {
  auto m = signed_in(testing::make_login(now(), "1", -1s, -1s, 48h));
  auto peer = testing::run_peer("renew", data_home(), account_->base_url());
  ASSERT_TRUE(peer.ran) << peer.diagnostics;
  ASSERT_EQ(peer.answer.rfind("sk-", 0), 0u) << peer.answer;
  const std::size_t requests = account_->server().requests().size();
  testing::LogTail log;
  auto key = run(m->get_session_key());
  ASSERT_TRUE(key) << key.error().full_text();
  EXPECT_EQ(*key, peer.answer);
  EXPECT_EQ(account_->server().requests().size(), requests);
  EXPECT_TRUE(log.contains("disk holds refresh_token fp=" + token_fingerprint("rt-f1") +
                           " differing from memory, adopting disk generation"));
}

TEST_F(SessionKey, SecondProcessWaitsForTheLockAndAdoptsTheRotation) {
  auto m = signed_in(testing::make_login(now(), "1", -1s, -1s, 48h));
  account_->set_delay(AccountEndpoint::Refresh, 1500ms);
  std::optional<client::AuthResult<std::string>> ours;
  std::thread renew([&] { ours = run(m->get_session_key()); });
  ASSERT_TRUE(account_->wait_for_calls(AccountEndpoint::Refresh, 1));
  // The peer starts while this process holds the lock with the old login still on disk.
  auto peer = testing::run_peer("renew", data_home(), account_->base_url());
  renew.join();
  ASSERT_TRUE(ours && *ours) << ours->error().full_text();
  ASSERT_TRUE(peer.ran) << peer.diagnostics;
  EXPECT_EQ(peer.answer, **ours);
  EXPECT_EQ(account_->count(AccountEndpoint::Refresh), 1u);
  EXPECT_EQ(account_->count(AccountEndpoint::SessionKeys), 1u);
}

TEST_F(SessionKey, RefusedRequestsAreRecognised) {
  struct Case {
    const char* text;
    bool auth;
  };
  for (const Case& c :
       {Case{"API error (401): invalid session", true},
        Case{"gateway error (401 Unauthorized) authentication_error", true},
        Case{"HTTP 401 Unauthorized: bad Authorization header", true},
        Case{"request failed (401): session key expired", true}, Case{"HTTP 401 invalid session", false},
        Case{"API error (403): authorization denied", false}, Case{"API error (401): quota", false}}) {
    EXPECT_EQ(is_session_key_auth_error(Error(c.text)), c.auth) << c.text;
  }
  EXPECT_FALSE(is_session_key_auth_error(Error("outer", Error("API error (401): invalid session"))))
      << "only the outermost message counts";

  EXPECT_EQ(auth_error_message(Error("登录已过期，请重新登录")), "登录已过期，请重新登录");
  EXPECT_EQ(auth_error_message(Error("未登录")), "未登录");
  EXPECT_EQ(auth_error_message(Error("timeout")), "登录状态异常：timeout");
}

}  // namespace
}  // namespace tarvo::auth_test
