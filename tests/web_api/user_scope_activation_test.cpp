/*
 * Tests for making an account the active one on a data home. An activation has to point the
 * storage at the account's folder, set the file manager's workspace root, and write a scope marker
 * in that folder and an active account marker for the whole home. The cases read these four
 * results back after a first activation, over existing markers and settings, and after failures. A
 * failure to set up the user root must leave the earlier account in place, while a failing
 * migration is only logged.
 */
#include "web_api/user_scope_activation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/current_user_storage.h"
#include "storage/file_manager.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;

class UserScopeActivation : public ::testing::Test {
 protected:
  // The defaults match user_root_, whose folder name is t_7__u_42. Repeated calls in one test
  // share the same storage and file manager, so they act as a repeated activation or a change of
  // account.
  Status activate(std::int64_t tenant = 7, std::int64_t user = 42) {
    return run_user_scope_migrations(tenant, user, storage_, files_, home_);
  }
  // The ordered type keeps the keys as they stand in the file. The plain JSON type would sort them
  // and hide a change in the written order from keys().
  nlohmann::ordered_json read_json(const fs::path& file) {
    return nlohmann::ordered_json::parse(testing::read_text_file(file));
  }
  static std::vector<std::string> keys(const nlohmann::ordered_json& value) {
    std::vector<std::string> out;
    for (auto it = value.begin(); it != value.end(); ++it) out.push_back(it.key());
    return out;
  }
  testing::TempDir temp_;
  // The storage and the activation call share this one path object. The members below are built
  // from it, so it has to stay ahead of them.
  std::shared_ptr<const fs::path> home_ = std::make_shared<const fs::path>(temp_.path() / "data");
  std::shared_ptr<storage::CurrentUserStorage> storage_ =
      std::make_shared<storage::CurrentUserStorage>(home_);
  // Starts away from the data home, so a workspace root equal to the home proves that an
  // activation moved it.
  std::shared_ptr<storage::FileManager> files_ =
      std::make_shared<storage::FileManager>(temp_.path() / "elsewhere");
  const fs::path user_root_ = *home_ / "users" / "t_7__u_42";
};

TEST_F(UserScopeActivation, FirstActivationWritesBothMarkersAndPointsAtTheDataHome) {
  ASSERT_TRUE(activate());
  ASSERT_TRUE(storage_->paths());
  EXPECT_EQ(storage_->paths()->user_root, user_root_);
  EXPECT_EQ(files_->workspace_root(), *home_);

  const auto scope = read_json(user_root_ / "scope.json");
  EXPECT_EQ(keys(scope), (std::vector<std::string>{"createdAt", "lastSeenAt", "tenantId", "userId"}));
  // On a first activation both times come from the same moment.
  EXPECT_EQ(scope["createdAt"], scope["lastSeenAt"]);
  EXPECT_NE(scope["createdAt"].get<std::string>().find("+00:00"), std::string::npos);
  EXPECT_EQ(scope["tenantId"], 7);
  EXPECT_EQ(scope["userId"], 42);
  // The text is compared exactly: two spaces of indentation, this key order and no newline at the
  // end.
  EXPECT_EQ(testing::read_text_file(*home_ / "global" / "auth" / "active_account.json"),
            "{\n  \"scopeKey\": \"t_7__u_42\",\n  \"tenantId\": 7,\n  \"userId\": 42\n}");
}

TEST_F(UserScopeActivation, CreatedAtIsKeptOnlyWhenItIsAString) {
  struct Row {
    const char* existing;
    bool kept;
  };
  // Only a string in an object is carried over. A number, a broken file or an array that merely
  // contains the word gets a new time, and the activation succeeds all the same.
  for (const Row& row :
       {Row{R"({"createdAt":"2024-05-06T07:08:09+00:00"})", true}, Row{R"({"createdAt":5})", false},
        Row{"{broken", false}, Row{R"(["createdAt"])", false}}) {
    SCOPED_TRACE(row.existing);
    testing::write_text_file(user_root_ / "scope.json", row.existing);
    ASSERT_TRUE(activate());
    const auto scope = read_json(user_root_ / "scope.json");
    if (row.kept)
      EXPECT_EQ(scope["createdAt"], "2024-05-06T07:08:09+00:00");
    else
      EXPECT_EQ(scope["createdAt"], scope["lastSeenAt"]);
  }
}

TEST_F(UserScopeActivation, WorkspaceRootFollowsTheAccountSetting) {
  const fs::path configured = temp_.path() / "work" / "proj";
  struct Row {
    std::string config;
    fs::path expected;
  };
  for (const Row& row : {Row{nlohmann::json{{"workspacePath", configured.string()}}.dump(), configured},
                         Row{R"({"workspacePath":""})", *home_}, Row{"{}", *home_}}) {
    SCOPED_TRACE(row.config);
    testing::write_text_file(user_root_ / "config.json", row.config);
    // Undoes what the previous row set. Without it the last row would find the data home already
    // in place and pass even if the activation set nothing.
    files_->set_workspace_root_path(temp_.path() / "elsewhere");
    ASSERT_TRUE(activate());
    EXPECT_EQ(files_->workspace_root(), row.expected);
    // The test never creates work/proj, so the activation has to make the configured folder.
    EXPECT_TRUE(fs::is_directory(row.expected));
  }
}

TEST_F(UserScopeActivation, FailedActivationChangesNothing) {
  // Another account is active first, so there is a state that the failed activation could damage.
  ASSERT_TRUE(activate(1, 2));
  const std::string marker = testing::read_text_file(*home_ / "global" / "auth" / "active_account.json");
  testing::write_text_file(user_root_, "a file where the user root belongs");
  files_->set_workspace_root_path(temp_.path() / "elsewhere");

  EXPECT_FALSE(activate());
  // Storage, workspace root and marker file must agree on the earlier account; a change in just
  // one of them would leave a mixture of two accounts.
  EXPECT_EQ(storage_->paths()->user_root, *home_ / "users" / "t_1__u_2");
  EXPECT_EQ(files_->workspace_root(), temp_.path() / "elsewhere");
  EXPECT_EQ(testing::read_text_file(*home_ / "global" / "auth" / "active_account.json"), marker);
}

TEST_F(UserScopeActivation, FailingMigrationOnlyWarns) {
  // A folder where the migration state file belongs: the migrations that read it fail, the account still
  // becomes active.
  fs::create_directories(*home_ / "global" / "state.json");
  testing::write_text_file(*home_ / "conversations" / "legacy" / "conv.json", "{}");
  testing::ProcessLog log("app_lib::web_api");
  ASSERT_TRUE(activate());
  EXPECT_TRUE(storage_->paths());
  EXPECT_TRUE(fs::exists(user_root_ / "scope.json"));
  bool warned = false;
  // Either prefix will do, since the test does not fix which step meets the unusable state file.
  // The other assertions show that the activation went through regardless.
  for (const auto& r : log.records())
    warned |=
        r.level == logging::Level::warn && (r.message.rfind("[web-api] user-scope migration warning: ", 0) == 0 ||
                                        r.message.rfind("[web-api] legacy-root cleanup warning: ", 0) == 0);
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace tarvo::web_api
