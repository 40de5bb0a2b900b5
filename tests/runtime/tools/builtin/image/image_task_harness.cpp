/*
 * Signs the harness in on first use, keeping the auth manager for later calls in the same test,
 * and runs one tool call to its end on the harness runtime.
 */
#include "image_task_harness.h"

#include "common/async/block_on.h"

namespace tarvo::runtime::tools::builtin::image::testing {

std::shared_ptr<auth::AuthManager> ImageTaskHarness::signed_in() {
  using namespace std::chrono_literals;
  if (auth_) return auth_;
  global_ =
      std::make_shared<storage::GlobalConfigStore>(storage::GlobalConfigStore::open(tarvo_home() / "global"));
  auto key = storage::load_master_key(tarvo_home() / "crypto");
  EXPECT_TRUE(key) << key.error().full_text();
  auth::AuthManagerOptions options;
  options.clock = clock_.fn();
  // A key that fails to load is recorded above and the manager is still created, with a null key.
  auth_ = auth::AuthManager::create(global_, key ? *key : nullptr, tarvo_home(), "image-task-test", options);
  auto login = auth::testing::make_login(clock_.now(), "image", 2h, 2h, 48h);
  // Set before the save, so the login handed over carries the key the image route accepts.
  login.session_key = kImageSessionKey;
  EXPECT_TRUE(auth_->save_cloud_auth(login));
  run(auth_->restore_cloud_auth());
  cloud_.account().accept_access_token(login.access_token);
  cloud_.account().accept_refresh_token(login.refresh_token);
  return auth_;
}

ToolCallResult ImageTaskHarness::call(const ImageTaskTool& tool, json input) {
  return run(tool.call(std::move(input), context_));
}

}  // namespace tarvo::runtime::tools::builtin::image::testing
