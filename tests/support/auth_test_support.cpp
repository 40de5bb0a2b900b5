/*
 * Gives a test a manager whose saved and restored credentials match account_: the same access
 * token, refresh token and session key are accepted there.
 */
#include "auth/auth_test_support.h"

#include "common/async/block_on.h"

namespace tarvo::auth::testing {

std::shared_ptr<AuthManager> AuthTest::signed_in(const CloudAuth& login) {
  auto m = manager();
  EXPECT_TRUE(m->save_cloud_auth(login));
  run(m->restore_cloud_auth());
  account_->accept_access_token(login.access_token);
  account_->accept_refresh_token(login.refresh_token);
  account_->accept_session_key(login.session_key);
  return m;
}

}  // namespace tarvo::auth::testing
