#pragma once
// A signed-in cloud login against the loopback cloud, and the cloud-storage session of it, for the
// cloud-storage client tests (one I/O thread with the stall bound on).
#include <string>
#include <vector>

#include "auth/auth_test_support.h"
#include "common/async/block_on.h"
#include "server/cloud_storage/cloud_storage_client.h"

namespace tarvo::server::cloud_storage::testing {

class CloudStorageTest : public auth::testing::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    login_ = auth::testing::make_login(now(), "cs", std::chrono::hours(1), std::chrono::hours(1),
                                       std::chrono::hours(24));
    auth_ = signed_in(login_);
    auto captured = run(cloud_storage_session(auth_));
    ASSERT_TRUE(captured) << captured.error().text();
    session_ = *captured;
  }

  template <class T>
  T run(async::Task<T> task) {
    return AuthTest::run(std::move(task));
  }
  std::string key_now() { return run(session_key(session_)); }
  std::vector<test::TestRequest> storage_requests() const { return cloud_->storage_requests(); }

  auth::CloudAuth login_;
  std::shared_ptr<auth::AuthManager> auth_;
  CloudStorageSession session_;
};

}  // namespace tarvo::server::cloud_storage::testing
