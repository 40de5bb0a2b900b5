// preferences.json: the lenient reader, the writer that keeps only mode and selectedTypes, and the switch
// to "off" that refuses another account.
#include "server/cloud_sync/sync_preferences.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "storage/current_user_storage.h"
#include "storage/text_io.h"
#include "support/test_home.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SyncPreferences : public ::testing::Test {
 protected:
  // The account must be active before its paths can be asked for, and root_ is that account's own
  // folder. Every test starts with no preferences file.
  void SetUp() override {
    home_ = tarvo::testing::program_test_home().tarvo_home() / "sync-preferences";
    storage_ = std::make_shared<storage::CurrentUserStorage>(home_);
    ASSERT_TRUE(storage_->activate(1, 2));
    root_ = storage_->paths()->user_root;
  }
  void TearDown() override {
    storage_->deactivate();
    fs::remove_all(home_);
  }
  // Writes the text as it stands, past the saving function, so that malformed files reach the
  // reader. The folder is made first because nothing has been saved yet.
  void write_file(const std::string& text) {
    fs::create_directories(sync_preferences_file(root_).parent_path());
    auto file = platform::File::create_truncate(sync_preferences_file(root_));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all(text));
  }
  std::string file_text() { return storage::read_file_bytes(sync_preferences_file(root_)).value(); }

  fs::path home_, root_;
  std::shared_ptr<storage::CurrentUserStorage> storage_;
};

TEST_F(SyncPreferences, ReaderRows) {
  EXPECT_FALSE(parse_sync_preferences(root_));
  // The array form is mode, then selectedTypes, where the types may be missing but a third value
  // is refused. In the object form an unknown key is ignored, while a missing mode, a repeated
  // key, a null list or text after the value makes the whole file unreadable.
  const std::pair<std::string, std::optional<Preferences>> rows[] = {
      {R"({"selectedTypes":["skill"]})", std::nullopt},
      {R"({"mode":"ask","selectedTypes":["skill"],"extra":1})", Preferences{"ask", {"skill"}}},
      {R"(["on",["memory"]])", Preferences{"on", {"memory"}}},
      {R"(["on"])", Preferences{"on", {}}},
      {R"(["on",[],1])", std::nullopt},
      {R"({"mode":"ask","mode":"off"})", std::nullopt},
      {R"({"mode":"ask","selectedTypes":null})", std::nullopt},
      {R"({"mode":"ask"} x)", std::nullopt},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    write_file(text);
    EXPECT_EQ(parse_sync_preferences(root_), expected);
  }
}

TEST_F(SyncPreferences, SaveKeepsOnlyTheTwoKeysAndRefusesOtherShapes) {
  // A missing selectedTypes is written as an empty list, and "other" is dropped. The text has
  // two-space indents and no final line feed.
  ASSERT_TRUE(save_cloud_sync_preferences(root_, json{{"mode", "ask"}, {"other", 1}}));
  EXPECT_EQ(file_text(), "{\n  \"mode\": \"ask\",\n  \"selectedTypes\": []\n}");
  ASSERT_TRUE(save_cloud_sync_preferences(root_, json::array({"ask", {"skill"}})));
  EXPECT_EQ(parse_sync_preferences(root_), (Preferences{"ask", {"skill"}}));
  // The shape is checked before the file is touched: after each refusal the selection saved above
  // is still there.
  for (const json& bad :
       {json("ask"), json(3), json(nullptr), json{{"mode", "on"}, {"selectedTypes", nullptr}}}) {
    SCOPED_TRACE(bad.dump());
    auto saved = save_cloud_sync_preferences(root_, bad);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "云同步偏好格式无效");
    EXPECT_EQ(parse_sync_preferences(root_), (Preferences{"ask", {"skill"}}));
  }
}

TEST_F(SyncPreferences, SwitchOffKeepsTheSelectionAndRefusesAnotherGeneration) {
  const storage::UserKey key{1, 2};
  // With no file yet, switching off creates one with an empty selection. The second switch below
  // starts from a saved file and changes the mode alone, keeping "skill".
  ASSERT_TRUE(update_sync_preferences_if_account_current(*storage_, key, storage_->scope_generation()));
  EXPECT_EQ(parse_sync_preferences(root_), (Preferences{"off", {}}));
  ASSERT_TRUE(save_cloud_sync_preferences(root_, json{{"mode", "on"}, {"selectedTypes", {"skill"}}}));
  ASSERT_TRUE(update_sync_preferences_if_account_current(*storage_, key, storage_->scope_generation()));
  EXPECT_EQ(parse_sync_preferences(root_), (Preferences{"off", {"skill"}}));

  ASSERT_TRUE(save_cloud_sync_preferences(root_, json{{"mode", "on"}}));
  // The generation is taken before the account is closed and opened again. The user key is the
  // same both times, so only the generation can tell that the request belongs to an earlier
  // activation.
  const std::uint64_t old = storage_->scope_generation();
  storage_->deactivate();
  ASSERT_TRUE(storage_->activate(1, 2));
  auto refused = update_sync_preferences_if_account_current(*storage_, key, old);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "账号已切换，已取消旧账号的云端本地提交");
  // The refused switch wrote nothing, so the mode saved before the account was reopened still
  // stands.
  EXPECT_EQ(parse_sync_preferences(root_)->mode, "on");
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
