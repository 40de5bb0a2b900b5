#pragma once
// What the cloud download benchmarks share: an account signed in against the loopback cloud fixture, with
// its credentials saved under `home` and accepted by the fixture, as a real sign-in leaves them.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "auth/auth_manager.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/time_text.h"
#include "storage/crypto.h"
#include "storage/global_config_store.h"
#include "support/cloud_fixture.h"

namespace tarvo::bench {

inline std::shared_ptr<auth::AuthManager> signed_in_auth(const std::filesystem::path& home, test::CloudFixture& cloud,
                                                         async::Runtime& runtime) {
  auto store = std::make_shared<storage::GlobalConfigStore>(storage::GlobalConfigStore::open(home / "global"));
  auto key = storage::load_master_key(home / "crypto");
  if (!key) std::exit(1);
  auto auth = auth::AuthManager::create(store, *key, home, "bench");
  auth::CloudAuth login;
  const UtcTime now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  login.access_token = "at-bench";
  login.access_expires_at = now + std::chrono::hours(1);
  login.refresh_token = "rt-bench";
  login.refresh_expires_at = now + std::chrono::hours(24);
  login.session_key = "sk-bench";
  login.session_key_expires_at = now + std::chrono::hours(1);
  login.user = auth::UserInfo{7, "Lin", "lin@acme", "admin"};
  login.tenant.id = 42;
  if (!auth->save_cloud_auth(login)) std::exit(1);
  async::block_on(runtime.executor(), auth->restore_cloud_auth());
  cloud.account().accept_access_token(login.access_token);
  cloud.account().accept_refresh_token(login.refresh_token);
  cloud.account().accept_session_key(login.session_key);
  return auth;
}

}  // namespace tarvo::bench
