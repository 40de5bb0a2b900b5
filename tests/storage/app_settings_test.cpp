/*
 * Checks how a stored config.json becomes a settings record. read_app_settings_map turns the file
 * into a map of texts and may fail or restore the file from its backup; app_settings_from_map then
 * lays the known keys over the defaults and has no failure result. The tests cover the defaults
 * first, then the second step on its own, then the first step with a missing, valid or damaged
 * file.
 */
#include "storage/app_settings.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::app_settings_tests {
namespace {

using storage::app_settings_from_map;
using storage::default_app_settings;
using storage::read_app_settings_map;
using storage::SettingsMap;
using Settings = storage::AppSettings;

namespace fs = std::filesystem;
using tarvo::testing::FreshHomeTest;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// The fixture takes the name AppSettings in this namespace, which is why the record type goes by
// the alias Settings here.
class AppSettings : public FreshHomeTest {
 protected:
  fs::path root() const { return tarvo_home() / "users" / "t_1__u_2"; }
};

TEST_F(AppSettings, DefaultsNameTheProfileDataFolderAndTheDefaultModel) {
  const Settings s = default_app_settings();
  EXPECT_EQ(s.primary_model, "deepseek-v3");
  EXPECT_EQ(fs::path(s.workspace_path), home() / ".vostrand");
  EXPECT_EQ(s.custom_model_name, "");
  EXPECT_EQ(s.cloud_model, "");
  EXPECT_EQ(s.primary_api_key, "");
}

TEST_F(AppSettings, EachKnownKeyOverridesOnlyItsOwnField) {
  const Settings d = default_app_settings();
  struct Case {
    const char* key;
    // A pointer to member lets one loop read whichever field belongs to a key.
    std::string Settings::*field;
  };
  const Case cases[] = {
      {"workspacePath", &Settings::workspace_path},      {"primaryModel", &Settings::primary_model},
      {"customModelName", &Settings::custom_model_name}, {"cloudModel", &Settings::cloud_model},
      {"primaryApiKey", &Settings::primary_api_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // An empty stored text is a value too: it replaces the default rather than falling back to it.
    for (const std::string value : {"stored-value", ""}) {
      // The unknown key goes along in every map and must change none of the five fields.
      const Settings s = app_settings_from_map({{c.key, value}, {"someFutureKey", "x"}});
      for (const auto& other : cases) {
        // With cloudModel stored, for example, only cloud_model may take the value and the other
        // four must still equal the defaults.
        if (other.field == c.field)
          EXPECT_EQ(s.*other.field, value);
        else
          EXPECT_EQ(s.*other.field, d.*other.field) << other.key;
      }
    }
  }
  // Keys are matched exactly.
  EXPECT_EQ(app_settings_from_map({{"primarymodel", "x"}, {"PrimaryModel", "y"}}).primary_model,
            "deepseek-v3");
}

TEST_F(AppSettings, SettingsMapIsReadFromTheStoreConfigFile) {
  auto missing = read_app_settings_map(root());
  // A store without a config file is a success with an empty map, which is what lets a new store
  // start from the defaults.
  ASSERT_TRUE(missing) << missing.error().full_text();
  EXPECT_TRUE(missing->empty());

  write_text_file(root() / "config.json", R"({"primaryModel": "glm-4", "cloudModel": "", "extra": "kept"})");
  auto read = read_app_settings_map(root());
  ASSERT_TRUE(read) << read.error().full_text();
  // Unknown keys such as "extra" stay in the map; it is the step from map to record that ignores
  // them.
  EXPECT_EQ(*read, (SettingsMap{{"cloudModel", ""}, {"extra", "kept"}, {"primaryModel", "glm-4"}}));
}

TEST_F(AppSettings, DamagedConfigIsRecoveredFromItsBackup) {
  write_text_file(root() / "config.json", R"({"primaryModel": "glm-)");
  // The backup lies beside the file under the same name with .bak added.
  write_text_file(root() / "config.json.bak", R"({"primaryModel": "from-backup"})");
  auto read = read_app_settings_map(root());
  ASSERT_TRUE(read) << read.error().full_text();
  EXPECT_EQ(app_settings_from_map(*read).primary_model, "from-backup");
  // The good copy is put back over the damaged file.
  EXPECT_EQ(read_text_file(root() / "config.json"), read_text_file(root() / "config.json.bak"));
}

TEST_F(AppSettings, UnreadableConfigWithoutUsableBackupIsAnError) {
  const std::string damaged[] = {
      R"({"primaryModel": )",       // cut short
      R"({"primaryModel": true})",  // values are texts only
      R"(["primaryModel", "x"])",   // not an object
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    // No config.json.bak is written in this test, so there is nothing to recover from.
    write_text_file(root() / "config.json", text);
    EXPECT_FALSE(read_app_settings_map(root()));
    // The damaged file is left for the user to see; nothing is invented in its place.
    EXPECT_EQ(read_text_file(root() / "config.json"), text);
  }
}

}  // namespace
}  // namespace tarvo::app_settings_tests
