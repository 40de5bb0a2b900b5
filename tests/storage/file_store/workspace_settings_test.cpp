/*
 * Checks how a workspace's .tarvo/settings.json overrides the account's primaryModel from
 * config.json. Each test writes one or both files, calls read_workspace_settings through primary()
 * or directly, and compares the merged map and the log. Trouble in the workspace file costs only
 * the override and a warning, while a damaged account file makes the read fail. A .bak beside the
 * workspace file is used when that file exists but cannot be parsed.
 */
#include "storage/file_store/workspace_settings.h"

#include <gtest/gtest.h>

#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/paths.h"

namespace tarvo::storage::file_store::workspace_settings_test {
namespace {

namespace fs = std::filesystem;

// Log target the tests filter by. It has to equal the text the reader logs under, which is not the
// C++ namespace.
constexpr std::string_view kTarget = "app_lib::storage::file_store::workspace_settings";

class WorkspaceSettings : public test::StoreTest {
 protected:
  // theme exists only in the account file, so primary() can check with it that an override leaves
  // the other keys alone.
  void SetUp() override {
    test::StoreTest::SetUp();
    workspace_ = dir_.path() / "work";
    fs::create_directories(workspace_);
    write_bytes(root_ / "config.json", R"({"primaryModel":"account-model","theme":"dark"})");
  }
  fs::path file() const { return workspace_ / ".tarvo" / "settings.json"; }
  // Uses EXPECT and a marker text because a gtest ASSERT cannot be used in a function that returns
  // a value. On a failed read the caller's comparison then fails as well, without touching the
  // missing map.
  std::string primary() const {
    auto map = read_workspace_settings(root_, workspace_);
    EXPECT_TRUE(map) << map.error().full_text();
    if (!map) return "<error>";
    EXPECT_EQ(map->at("theme"), "dark");
    return map->at("primaryModel");
  }

  fs::path workspace_;
};

TEST_F(WorkspaceSettings, PrimaryModelOverride) {
  struct Case {
    const char* what;
    std::string text;
    std::string primary;
    bool damaged;
  };
  // The blanks are JSON escapes, so trimming works on the decoded text and covers U+00A0 and
  // U+3000 too. Null, empty, blank or absent means no override and logs nothing. With a doubled
  // key neither a nor b wins: the file counts as damaged.
  const Case cases[] = {
      {"blanks around the name", "{\"primaryModel\":\" \\t model-x\\u3000 \"}", "model-x", false},
      {"extra keys", R"({"other":[1,{"a":null}],"primaryModel":"m2"})", "m2", false},
      {"null", R"({"primaryModel":null})", "account-model", false},
      {"empty", R"({"primaryModel":""})", "account-model", false},
      {"only blanks", "{\"primaryModel\":\" \\u00a0\\u3000\"}", "account-model", false},
      {"no key", "{}", "account-model", false},
      {"two keys", R"({"primaryModel":"a","primaryModel":"b"})", "account-model", true},
      {"not a text", R"({"primaryModel":5})", "account-model", true},
      {"trailing text", R"({"primaryModel":"a"} {})", "account-model", true},
      {"not UTF-8", "{\"primaryModel\":\"\xFF\"}", "account-model", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(file(), c.text);
    // All cases share one path and the log keeps growing, so only the difference to this count
    // belongs to the current case.
    const auto before = logged("WARN", kTarget, "Failed to parse workspace settings at ").size();
    EXPECT_EQ(primary(), c.primary);
    EXPECT_EQ(
        logged("WARN", kTarget, "Failed to parse workspace settings at " + file().string() + ": ").size() -
            before,
        c.damaged ? 1u : 0u);
  }
}

TEST_F(WorkspaceSettings, MissingFileLeavesTheAccountValueWithoutALogLine) {
  // A backup alone has no effect: without the main file there is no override, and the file is not
  // recreated from the backup.
  write_bytes(with_appended_extension(file(), "bak"), R"({"primaryModel":"from-backup"})");
  EXPECT_EQ(primary(), "account-model");
  EXPECT_TRUE(log_lines().empty());
  EXPECT_FALSE(exists(file()));
}

TEST_F(WorkspaceSettings, DamagedFileIsRepairedFromItsBackup) {
  write_bytes(file(), R"({"primaryModel":)");
  write_bytes(with_appended_extension(file(), "bak"), R"({"primaryModel":"from-backup"})");
  EXPECT_EQ(primary(), "from-backup");
  // Recovery also writes the backup's content over the damaged file. The read then counts as
  // successful, so the workspace warning stays away.
  EXPECT_EQ(read_bytes(file()), R"({"primaryModel":"from-backup"})");
  EXPECT_EQ(io_logged("WARN", "Failed to read " + q(file())).size(), 1u);
  EXPECT_EQ(io_logged("INFO", "Recovered from .bak: " + q(file())).size(), 1u);
  EXPECT_TRUE(logged("WARN", kTarget, "").empty());
}

TEST_F(WorkspaceSettings, DamagedFileAndBackupAreIgnoredWithTheWarnings) {
  write_bytes(file(), "[");
  // The backup is valid JSON, but a number is no model name, so it is as unusable as the main
  // file.
  write_bytes(with_appended_extension(file(), "bak"), "{\"primaryModel\":1}");
  EXPECT_EQ(primary(), "account-model");
  EXPECT_EQ(io_logged("ERROR", "Both main and .bak corrupted for " + q(file())).size(), 1u);
  auto final_warning =
      logged("WARN", kTarget, "Failed to parse workspace settings at " + file().string() + ": ");
  ASSERT_EQ(final_warning.size(), 1u);
  EXPECT_NE(final_warning[0].find("File corrupted and no backup available: " + q(file())), std::string::npos)
      << final_warning[0];
  EXPECT_EQ(read_bytes(file()), "[") << "nothing writes the workspace file";
}

TEST_F(WorkspaceSettings, UnreadableAccountSettingsAreTheError) {
  write_bytes(root_ / "config.json", R"({"primaryModel":1})");
  write_bytes(file(), R"({"primaryModel":"m"})");
  auto map = read_workspace_settings(root_, workspace_);
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().message(), "File corrupted and no backup available: " + q(root_ / "config.json"));

  // A missing account file, unlike a damaged one, counts as empty, so the result holds the
  // override alone.
  fs::remove(root_ / "config.json");
  auto only_workspace = read_workspace_settings(root_, workspace_);
  ASSERT_TRUE(only_workspace);
  EXPECT_EQ(*only_workspace, (JsonMap{{"primaryModel", "m"}}));
}

TEST_F(WorkspaceSettings, FileReader) {
  write_bytes(file(), R"({"primaryModel":"  m  "})");
  auto value = read_workspace_settings_file(file());
  ASSERT_TRUE(value);
  // Blanks are trimmed by read_workspace_settings, so a direct caller of the file reader gets the
  // stored text as it is.
  EXPECT_EQ(*value, "  m  ") << "the file reader does not trim";
  EXPECT_FALSE(read_workspace_settings_file(workspace_ / "none.json"));
}

}  // namespace
}  // namespace tarvo::storage::file_store::workspace_settings_test
