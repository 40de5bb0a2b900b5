#pragma once
// The web search against its peers on loopback: the cloud fixture (account API and /v1/search) with the
// cloud base URLs pointed at it, a results page server, a runtime, and an auth manager over the test's data
// home, signed in with a valid session key or signed out.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "auth/auth_manager.h"
#include "auth/auth_test_support.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "llm/tool_executor/search.h"
#include "storage/crypto.h"
#include "storage/global_config_store.h"
#include "support/checked_runtime.h"
#include "support/cloud_fixture.h"
#include "support/log_capture.h"
#include "support/search_fixture.h"

namespace tarvo::llm::testing {

// The session key of the signed-in harness; it must never show in a log line.
inline constexpr const char* kSearchSessionKey = "sk-search-7f3a";

// Mid-June, so that every time zone is in 2026.
inline std::chrono::system_clock::time_point june_2026() {
  return ::tarvo::testing::utc_time(2026, 6, 15, 12);
}

class WebSearchHarness {
 public:
  explicit WebSearchHarness(std::filesystem::path tarvo_home)
      : tarvo_home_(std::move(tarvo_home)), env_(cloud_.base_url()) {
    runtime_.start();
  }
  ~WebSearchHarness() {
    manager_.reset();
    runtime_.stop();
  }

  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }

  // A manager over the data home with nobody signed in.
  std::shared_ptr<auth::AuthManager> signed_out() {
    store_ = std::make_shared<storage::GlobalConfigStore>(
        storage::GlobalConfigStore::open(tarvo_home_ / "global"));
    auto key = storage::load_master_key(tarvo_home_ / "crypto");
    EXPECT_TRUE(key) << key.error().full_text();
    auth::AuthManagerOptions options;
    options.clock = clock_.fn();
    manager_ =
        auth::AuthManager::create(store_, key ? *key : nullptr, tarvo_home_, "web-search-test", options);
    return manager_;
  }

  // Signed in with a session key valid for two hours, so the search needs no key request.
  std::shared_ptr<auth::AuthManager> signed_in(std::chrono::seconds key_valid_for = std::chrono::hours(2)) {
    using namespace std::chrono_literals;
    auto manager = signed_out();
    auto login = auth::testing::make_login(clock_.now(), "search", key_valid_for, 2h, 48h);
    login.session_key = kSearchSessionKey;
    EXPECT_TRUE(manager->save_cloud_auth(login));
    run(manager->restore_cloud_auth());
    cloud_.account().accept_access_token(login.access_token);
    cloud_.account().accept_refresh_token(login.refresh_token);
    return manager;
  }

  // The executor's settings: June 2026, the loopback results page.
  tool_executor::WebSearchOptions options() const {
    tool_executor::WebSearchOptions o;
    o.wall_clock = [] { return june_2026(); };
    o.bing_site.base_url = page_.base_url();
    return o;
  }

  test::CloudFixture& cloud() { return cloud_; }
  test::CloudSearchRoute& route() { return route_; }
  test::ResultsPageServer& page() { return page_; }

 private:
  std::filesystem::path tarvo_home_;
  test::CloudFixture cloud_;
  test::CloudSearchRoute route_{cloud_.server()};
  test::ResultsPageServer page_;
  test::ScopedCloudEnv env_;
  auth::testing::TestClock clock_;
  async::Runtime runtime_{test::checked_runtime_options()};
  std::shared_ptr<storage::GlobalConfigStore> store_;
  std::shared_ptr<auth::AuthManager> manager_;
};

}  // namespace tarvo::llm::testing
