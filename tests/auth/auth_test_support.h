#pragma once
// Shared pieces of the cloud-login tests: a runtime, the account service on loopback with the cloud base
// URL pointed at it, a fresh data home with its stores, a settable clock, logins, and the log lines written
// since a test began.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_manager.h"
#include "common/async/block_on_fwd.h"
#include "common/async/runtime.h"
#include "logging/logging.h"
#include "storage/crypto.h"
#include "storage/global_config_store.h"
#include "support/checked_runtime.h"
#include "support/cloud_fixture.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::auth::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;


// The process logger's folder (installed on first use when no logger is); a LogTail reads what was written
// after it was made.
inline const fs::path& process_log_dir() { return ::tarvo::testing::process_log_folder(); }

class LogTail {
 public:
  LogTail() { start_ = all().size(); }
  std::string text() const {
    logging::flush_logs();
    std::string s = all();
    return s.size() > start_ ? s.substr(start_) : std::string();
  }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
  std::size_t occurrences(const std::string& part) const {
    const std::string t = text();
    std::size_t n = 0;
    for (auto at = t.find(part); at != std::string::npos; at = t.find(part, at + part.size())) ++n;
    return n;
  }

 private:
  static std::string all() {
    logging::flush_logs();
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(process_log_dir())) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::string out;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out += ss.str();
    }
    return out;
  }
  std::size_t start_ = 0;
};

// A wall clock the test moves; starts at the real time.
class TestClock {
 public:
  TestClock() : now_(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())) {}
  client::UtcTime now() const {
    std::lock_guard g(m_);
    return now_;
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard g(m_);
    now_ += d;
  }
  std::function<client::UtcTime()> fn() {
    return [this] { return now(); };
  }

 private:
  mutable std::mutex m_;
  client::UtcTime now_;
};

// A login as the manager stores it, with expiries relative to `now`.
inline CloudAuth make_login(client::UtcTime now, std::string suffix, std::chrono::seconds key_in,
                            std::chrono::seconds access_in, std::chrono::seconds refresh_in) {
  CloudAuth a;
  a.access_token = "at-" + suffix;
  a.access_expires_at = now + access_in;
  a.refresh_token = "rt-" + suffix;
  a.refresh_expires_at = now + refresh_in;
  a.session_key = "sk-" + suffix;
  a.session_key_expires_at = now + key_in;
  a.user = UserInfo{7, "Lin", "lin@acme", "admin"};
  a.tenant.id = 42;
  a.tenant.name = "Acme";
  a.tenant.balance = "12.50";
  return a;
}

class AuthTest : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    process_log_dir();
    runtime_ = std::make_unique<async::Runtime>(test::checked_runtime_options(8));
    runtime_->start();
    start_cloud();
    store_ = std::make_shared<storage::GlobalConfigStore>(
        storage::GlobalConfigStore::open(data_home() / "global"));
    auto key = storage::load_master_key(data_home() / "crypto");
    ASSERT_TRUE(key) << key.error().full_text();
    key_ = *key;
  }
  void TearDown() override {
    cloud_env_.reset();
    cloud_.reset();
    runtime_->stop();
    FreshHomeTest::TearDown();
  }

  // A fresh cloud on loopback, with the cloud base URLs pointed at it.
  void start_cloud() {
    cloud_env_.reset();
    cloud_ = std::make_unique<test::CloudFixture>();
    account_ = &cloud_->account();
    cloud_env_ = std::make_unique<test::ScopedCloudEnv>(cloud_->base_url());
  }

  fs::path data_home() const { return tarvo_home(); }
  fs::path stored_path() const { return data_home() / "global" / "auth" / "cloud_auth"; }
  fs::path lock_path() const { return data_home() / "global" / "auth" / "cloud_auth.lock"; }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_->executor(), std::move(task));
  }

  std::shared_ptr<AuthManager> manager(std::string owner = "web-api", bool with_key = true) {
    AuthManagerOptions options;
    options.clock = clock_.fn();
    return AuthManager::create(store_, with_key ? key_ : nullptr, data_home(), std::move(owner), options);
  }
  // A manager with `login` stored and restored, and the fixture accepting its credentials.
  // (Defined in support/auth_test_support.cpp, so a test that only signs in needs no coroutine headers.)
  std::shared_ptr<AuthManager> signed_in(const CloudAuth& login);
  std::optional<CloudAuth> stored(const std::shared_ptr<AuthManager>& m) {
    auto s = m->load_cloud_auth();
    EXPECT_TRUE(s) << s.error().full_text();
    return s ? *s : std::nullopt;
  }
  client::UtcTime now() const { return clock_.now(); }

  TestClock clock_;
  std::unique_ptr<async::Runtime> runtime_;
  std::unique_ptr<test::CloudFixture> cloud_;
  test::AccountApiFixture* account_ = nullptr;
  std::unique_ptr<test::ScopedCloudEnv> cloud_env_;
  std::shared_ptr<storage::GlobalConfigStore> store_;
  std::shared_ptr<const storage::SecureStorage> key_;
};

}  // namespace tarvo::auth::testing
