// A cycle's tie to its account: the stage labels of its failures, and guarded commits that write for the
// captured account only, refusing after a sign-out and sign-in even of the same user.
#include "server/cloud_sync/account_guard.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/cloud_sync/sync_preferences.h"
#include "server/cloud_sync/sync_state_file.h"
#include "support/test_home.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace fs = std::filesystem;

// Checks that work begun under one sign-in cannot write after that sign-in has ended. A guard is
// captured from the storage while an account is active, and each commit compares it with the
// current scope before it touches a file. Signing out and in with the same numbers is enough to
// make a guard stale. Failures carry a stage label as the outer message and the reason beneath it.
class SyncAccountGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests share this folder inside the program's test home, so TearDown deletes it to give
    // the next test an empty one.
    home_ = tarvo::testing::program_test_home().tarvo_home() / "sync-account-guard";
    storage_ = std::make_shared<storage::CurrentUserStorage>(home_);
  }
  void TearDown() override {
    storage_->deactivate();
    fs::remove_all(home_);
  }
  // Lists the outer message first and then the causes, so index 0 is the stage label and index 1
  // the reason.
  static std::vector<std::string> chain(const Error& error) {
    std::vector<std::string> out{error.message()};
    for (const auto& cause : error.causes()) out.push_back(cause);
    return out;
  }

  fs::path home_;
  std::shared_ptr<storage::CurrentUserStorage> storage_;
};

TEST_F(SyncAccountGuard, SignedOutAndSwitchedAccountsFailUnderTheirStages) {
  auto nobody = capture_account_guard(storage_);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(chain(nobody.error()), (std::vector<std::string>{"cloud_sync_stage=account_scope", "未登录"}));

  ASSERT_TRUE(storage_->activate(3, 4));
  auto guard = capture_account_guard(storage_);
  ASSERT_TRUE(guard);
  EXPECT_TRUE(ensure_account_current(*guard));
  // The numbers 3 and 4 come back unchanged, so a comparison of ids alone would let the old guard
  // pass.
  storage_->deactivate();
  ASSERT_TRUE(storage_->activate(3, 4));
  auto switched = ensure_account_current(*guard);
  ASSERT_FALSE(switched);
  EXPECT_EQ(chain(switched.error()), (std::vector<std::string>{"cloud_sync_stage=account_generation",
                                                               "账号已切换，已取消旧账号的云同步任务"}));
}

TEST_F(SyncAccountGuard, CommitAfterASwitchWritesNothing) {
  ASSERT_TRUE(storage_->activate(3, 4));
  auto guard = capture_account_guard(storage_);
  ASSERT_TRUE(guard);
  const fs::path root = storage_->paths()->user_root;
  const fs::path state_path = sync_state_file(root);
  SyncState state;
  state.change_cursor = "9";
  // A first commit under a current guard puts "9" on disk, giving the refused commit below
  // something it could wrongly overwrite.
  ASSERT_TRUE(commit_sync_state_and_base_if_account_current(*guard, {}, state_path, state));
  EXPECT_EQ(read_sync_state(state_path).change_cursor, "9");
  auto paths = commit_sync_preferences_if_account_current(*guard, nlohmann::json{{"mode", "ask"}});
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->user_root, root);

  storage_->deactivate();
  ASSERT_TRUE(storage_->activate(3, 4));
  // The new cursor exists in memory only; the file must still say "9" after the refusal.
  state.change_cursor = "10";
  auto refused = commit_sync_state_if_account_current(*guard, state_path, state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(chain(refused.error()), (std::vector<std::string>{"cloud_sync_stage=account_generation",
                                                              "账号已切换，已取消旧账号的云同步本地提交"}));
  EXPECT_EQ(read_sync_state(state_path).change_cursor, "9");
  // Preferences are guarded in the same way: "off" is refused and the stored mode stays "ask".
  EXPECT_FALSE(commit_sync_preferences_if_account_current(*guard, nlohmann::json{{"mode", "off"}}));
  EXPECT_EQ(parse_sync_preferences(root)->mode, "ask");
}

TEST_F(SyncAccountGuard, ActionFailuresComeBackUnderLocalCommit) {
  ASSERT_TRUE(storage_->activate(3, 4));
  auto guard = capture_account_guard(storage_);
  ASSERT_TRUE(guard);
  // A bare number is not a valid preferences object. The account is still current, so the failure
  // is labelled as a local commit and not as a changed generation.
  auto invalid = commit_sync_preferences_if_account_current(*guard, nlohmann::json(3));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(chain(invalid.error()).at(0), "cloud_sync_stage=local_commit");
  EXPECT_EQ(chain(invalid.error()).at(1), "云同步偏好格式无效");

  // A base copy to drop, then a state write that fails: the base stays dropped.
  const fs::path root = storage_->paths()->user_root;
  const fs::path bases = root / "cloud-storage" / "bases";
  fs::create_directories(bases);
  // A directory under the temporary file's name keeps the state from being written, which forces a
  // failure without changing permissions.
  fs::create_directories(root / "cloud-storage" / "state.json.tmp");
  auto failed = commit_sync_state_and_base_if_account_current(*guard, {"memory\nm"}, sync_state_file(root),
                                                              SyncState{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(chain(failed.error()).at(0), "cloud_sync_stage=local_commit");
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
