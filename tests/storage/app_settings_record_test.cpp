// The settings record: read back from stored texts, read from JSON, written as JSON and saved key by key.
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/app_settings.h"
#include "storage/app_settings_json.h"
#include "storage/crypto.h"
#include "storage/file_store/file_store.h"
#include "support/test_home.h"

namespace tarvo::settings_record_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using storage::AppSettings;
using tarvo::testing::FreshHomeTest;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

class SettingsRecord : public FreshHomeTest {};

TEST_F(SettingsRecord, DefaultsFollowTheProfileNotTheDataHome) {
  const AppSettings d = storage::default_app_settings();
  EXPECT_EQ(fs::path(d.workspace_path), home() / ".vostrand");
  EXPECT_NE(fs::path(d.workspace_path), tarvo_home());
  // Being const, j can't insert on lookup: nlohmann's const operator[] is undefined for a missing
  // key, so the names read below have to exist.
  const json j = storage::app_settings_to_json(d);
  // Adding a key to the JSON form changes this count. The save test below counts the same 32 keys
  // in the file, and 33 once an API key is set.
  EXPECT_EQ(j.size(), 32u);
  EXPECT_EQ(j["thinkingType"], "disabled");
  EXPECT_EQ(j["thinkingBudgetTokens"], 8000);
  // An unset context window is written as null rather than left out, so the key still counts among
  // the 32.
  EXPECT_EQ(j["contextWindow"], nullptr);
  EXPECT_EQ(j["defaultPermissionMode"], "fullAccess");
  EXPECT_EQ(j["cloudGatewayMode"], "v2");
  EXPECT_EQ(j["analysisThreshold"], 1.65);
  for (const char* on : {"autoModelRouting", "autoCleanupEnabled", "managedRuntimeEnabled",
                         "imChannelKeepAwakeEnabled", "imageCompressionEnabled", "skillAutoSyncEnabled"})
    EXPECT_EQ(j[on], true) << on;
  EXPECT_EQ(j["personaOnboardingDone"], false);
  // Answers list the keys in ascending byte order.
  std::vector<std::string> keys;
  // The default nlohmann::json keeps its objects in a std::map, so the sorted order comes from the
  // type. A switch to ordered_json would give insertion order instead.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

// Reading from stored texts has no error result: a text that breaks its field's rule leaves that
// field at its default. Reading from JSON, tested further down, refuses the whole body instead.
TEST_F(SettingsRecord, StoredTextsReadBackByTheirFieldsRules) {
  struct Row {
    const char* key;
    const char* stored;
    std::function<bool(const AppSettings&)> holds;
  };
  // Retention days must fit 32 bits. 4294967295 is the largest value and is kept, while 4294967296
  // falls back to the default of 7. A leading plus is accepted, so "+12" gives 12, but a lone
  // plus, a minus or a fraction is not.
  const auto days = [](std::uint32_t n) {
    return [n](const AppSettings& s) { return s.temp_file_retention_days == n; };
  };
  // For the context window, 0 means unset just as "null" does. 18446744073709551616 is 2^64, one
  // more than the field can hold, and is treated as unset too.
  const auto window = [](std::optional<std::uint64_t> n) {
    return [n](const AppSettings& s) { return s.context_window == n; };
  };
  // NaN never equals itself, so the "nan" row can only be checked with isnan; a plain comparison
  // would fail even on a correct read.
  const auto threshold = [](double v) {
    return [v](const AppSettings& s) {
      return std::isnan(v) ? std::isnan(s.analysis_threshold) : s.analysis_threshold == v;
    };
  };
  // Fields differ in how strict they are. A boolean is true only for the exact text "true" in the
  // cleanup rows, yet managedRuntimeEnabled stays true even when "false" is stored. Permission
  // mode "acceptEdits" falls back to "fullAccess", and a stored gateway mode of "legacy" reads as
  // V2. The font scale takes its text as it stands, and a primaryApiKey with a colon in it is
  // passed on without any attempt to decrypt it.
  const Row rows[] = {
      {"autoCleanupEnabled", "true", [](const AppSettings& s) { return s.auto_cleanup_enabled; }},
      {"autoCleanupEnabled", "True", [](const AppSettings& s) { return !s.auto_cleanup_enabled; }},
      {"imageCompressionEnabled", "1", [](const AppSettings& s) { return !s.image_compression_enabled; }},
      {"skillAutoSyncEnabled", "", [](const AppSettings& s) { return !s.skill_auto_sync_enabled; }},
      {"tempFileRetentionDays", "+12", days(12)},
      {"tempFileRetentionDays", "0", days(0)},
      {"tempFileRetentionDays", "4294967295", days(4294967295u)},
      {"tempFileRetentionDays", "4294967296", days(7)},
      {"tempFileRetentionDays", " 7", days(7)},
      {"tempFileRetentionDays", "-1", days(7)},
      {"tempFileRetentionDays", "+", days(7)},
      {"tempFileRetentionDays", "3.0", days(7)},
      {"keepOldVersions", "5", [](const AppSettings& s) { return s.keep_old_versions == 5; }},
      {"thinkingBudgetTokens", "x", [](const AppSettings& s) { return s.thinking_budget_tokens == 8000; }},
      {"analysisThreshold", "2.5", threshold(2.5)},
      {"analysisThreshold", "-1e2", threshold(-100)},
      {"analysisThreshold", "INF", threshold(std::numeric_limits<double>::infinity())},
      {"analysisThreshold", "-Infinity", threshold(-std::numeric_limits<double>::infinity())},
      {"analysisThreshold", "nan", threshold(std::nan(""))},
      {"analysisThreshold", "null", threshold(1.65)},
      {"analysisThreshold", "1.5x", threshold(1.65)},
      {"contextWindow", "128000", window(128000)},
      {"contextWindow", "0", window(std::nullopt)},
      {"contextWindow", "null", window(std::nullopt)},
      {"contextWindow", "", window(std::nullopt)},
      {"contextWindow", "18446744073709551616", window(std::nullopt)},
      {"defaultPermissionMode", "default",
       [](const AppSettings& s) { return s.default_permission_mode == "default"; }},
      {"defaultPermissionMode", "acceptEdits",
       [](const AppSettings& s) { return s.default_permission_mode == "fullAccess"; }},
      {"cloudGatewayMode", "legacy",
       [](const AppSettings& s) { return s.cloud_gateway_mode == storage::CloudGatewayMode::V2; }},
      {"managedRuntimeEnabled", "false", [](const AppSettings& s) { return s.managed_runtime_enabled; }},
      {"thinkingType", "", [](const AppSettings& s) { return s.thinking_type.empty(); }},
      {"fontScale", "large", [](const AppSettings& s) { return s.font_scale == "large"; }},
      {"primaryApiKey", "ab:cd", [](const AppSettings& s) { return s.primary_api_key == "ab:cd"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.key) + "=" + row.stored);
    // The map holds this one key, so the other fields stay at their defaults and a rejected text
    // shows up as the default of its own field.
    EXPECT_TRUE(row.holds(storage::app_settings_from_map({{row.key, row.stored}})));
  }
  // An empty map is the defaults.
  EXPECT_EQ(storage::app_settings_to_json(storage::app_settings_from_map({})),
            storage::app_settings_to_json(storage::default_app_settings()));
}

TEST_F(SettingsRecord, JsonReadTakesMissingKeyValuesAndRefusesWrongTypes) {
  auto empty = storage::app_settings_from_json(json::object());
  ASSERT_TRUE(empty) << empty.error().message();
  json read = storage::app_settings_to_json(*empty);
  json expected = storage::app_settings_to_json(storage::default_app_settings());
  // For these two keys a missing entry does not mean the default: the keep-awake flag defaults to
  // true but reads as false here, and thinkingType does not become "disabled".
  expected["thinkingType"] = "";
  expected["imChannelKeepAwakeEnabled"] = false;
  EXPECT_EQ(read, expected);

  // Each body is read into a record and written back to JSON; value is what the named key must
  // hold after that round trip.
  struct Ok {
    json body;
    const char* key;
    json value;
  };
  // The gateway mode may come as a text or as an object with the mode as its only key and null as
  // its value. An array is read by position, so "m1" fills primaryModel and the third entry,
  // false, fills autoModelRouting; positions after its end count as missing keys. Unknown keys are
  // ignored, and a whole number is accepted where a double is expected.
  const Ok accepted[] = {
      {{{"fontScale", "small"}, {"someFutureKey", 1}}, "fontScale", "small"},
      {{{"cloudGatewayMode", "legacy"}}, "cloudGatewayMode", "legacy"},
      {{{"cloudGatewayMode", {{"legacy", nullptr}}}}, "cloudGatewayMode", "legacy"},
      {{{"contextWindow", nullptr}}, "contextWindow", nullptr},
      {{{"contextWindow", 200000}}, "contextWindow", 200000},
      {{{"tempFileRetentionDays", 4294967295u}}, "tempFileRetentionDays", 4294967295u},
      {{{"analysisThreshold", 2}}, "analysisThreshold", 2.0},
      {json::array({"m1", "k1", false}), "primaryModel", "m1"},
      {json::array({"m1", "k1", false}), "autoModelRouting", false},
      {json::array({"m1"}), "thinkingType", ""},
  };
  for (const auto& row : accepted) {
    SCOPED_TRACE(row.body.dump());
    auto s = storage::app_settings_from_json(row.body);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(storage::app_settings_to_json(*s)[row.key], row.value);
  }

  json too_long = json::array();
  // 33 entries are one more than the record has keys.
  for (int i = 0; i < 33; ++i) too_long.push_back(nullptr);
  // Types are not converted: the text "true" is no boolean here, although it is exactly what the
  // stored form uses. Null is refused for primaryModel while contextWindow accepts it, and
  // 4294967296 is refused as too large instead of being replaced by 7.
  const json refused[] = {
      {{"tempFileRetentionDays", 1.5}},
      {{"tempFileRetentionDays", -1}},
      {{"tempFileRetentionDays", 4294967296}},
      {{"contextWindow", -5}},
      {{"fontScale", 3}},
      {{"primaryModel", nullptr}},
      {{"autoCleanupEnabled", "true"}},
      {{"cloudGatewayMode", "v3"}},
      too_long,
      "a string",
      nullptr,
      7,
  };
  for (const auto& body : refused) {
    SCOPED_TRACE(body.dump());
    auto s = storage::app_settings_from_json(body);
    // error() is read next, and that needs a failed result.
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().message().empty());
  }
  // The message for an unknown gateway mode names an accepted one, so the caller can see what to
  // send.
  EXPECT_NE(storage::app_settings_from_json({{"cloudGatewayMode", "v3"}}).error().message().find("v2"),
            std::string::npos);
}

TEST_F(SettingsRecord, SaveWritesEveryKeyAsTextAndTheKeyEncryptedTwice) {
  const fs::path root = tarvo_home();
  storage::file_store::FileStore store(root);
  // The result holds a shared pointer, so key->get() below is the raw pointer that saving takes
  // and **key is the storage object that decrypting takes.
  auto key = storage::load_master_key(tarvo_home() / "global" / "auth");
  ASSERT_TRUE(key) << key.error().full_text();

  // Without a key of its own, 32 keys, all texts.
  AppSettings plain = *storage::app_settings_from_json(json::object());
  // Infinity can't be written as a JSON number. It is saved as the text "null", which reads back
  // as the default 1.65, so the value does not survive a save even though the text "INF" would be
  // understood.
  plain.analysis_threshold = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(storage::save_app_settings(store, key->get(), plain));
  json stored = json::parse(read_text_file(root / "config.json"));
  EXPECT_EQ(stored.size(), 32u);
  // The values have to be texts because read_app_settings_map rejects a file holding any other
  // type.
  for (const auto& [k, v] : stored.items()) EXPECT_TRUE(v.is_string()) << k;
  EXPECT_EQ(stored["thinkingType"], "");
  EXPECT_EQ(stored["imChannelKeepAwakeEnabled"], "false");
  EXPECT_EQ(stored["analysisThreshold"], "null");
  EXPECT_EQ(stored["contextWindow"], "null");
  EXPECT_EQ(stored["tempFileRetentionDays"], "7");
  EXPECT_EQ(stored["cloudGatewayMode"], "v2");
  auto map = storage::read_app_settings_map(root);
  ASSERT_TRUE(map);
  EXPECT_EQ(storage::app_settings_from_map(*map).analysis_threshold, 1.65);
  EXPECT_FALSE(storage::app_settings_from_map(*map).context_window);

  // With a key: 33 keys, each ciphertext different and both opening to the key.
  AppSettings keyed = plain;
  // The model's name becomes part of the second entry's key: "glm-4" gives "apiKey:glm-4".
  keyed.primary_model = "glm-4";
  keyed.primary_api_key = "sk-test-123456";
  keyed.analysis_threshold = 1.65;
  ASSERT_TRUE(storage::save_app_settings(store, key->get(), keyed));
  stored = json::parse(read_text_file(root / "config.json"));
  EXPECT_EQ(stored.size(), 33u);
  EXPECT_EQ(stored["analysisThreshold"], "1.65");
  const std::string first = stored["primaryApiKey"], second = stored["apiKey:glm-4"];
  // Each encryption draws its own nonce, so one key sealed twice gives two different texts.
  EXPECT_NE(first, second);
  EXPECT_NE(first.find(':'), std::string::npos);
  EXPECT_EQ(*storage::decrypt_string(**key, first), "sk-test-123456");
  EXPECT_EQ(*storage::decrypt_string(**key, second), "sk-test-123456");
  EXPECT_EQ(read_text_file(root / "config.json").find("sk-test"), std::string::npos);

  // Without a master key a key is refused before anything is written.
  const std::string before = read_text_file(root / "config.json");
  // The changed font scale makes a partial save visible: had anything been written before the
  // refusal, the file would differ from the copy taken above.
  keyed.font_scale = "large";
  EXPECT_FALSE(storage::save_app_settings(store, nullptr, keyed));
  EXPECT_EQ(read_text_file(root / "config.json"), before);
}

// The mask has eight stars whatever the key's length, followed by the last four characters once
// the key is longer than eight. "12345678" has exactly eight and stays fully hidden, while
// "sk-test-123456" shows 3456. Length is counted in characters, not bytes, so the Chinese key of
// ten characters ends in four whole ones.
TEST_F(SettingsRecord, TheKeyIsShownOnlyAsItsMask) {
  EXPECT_EQ(storage::mask_api_key(""), "");
  EXPECT_EQ(storage::mask_api_key("short"), "********");
  EXPECT_EQ(storage::mask_api_key("12345678"), "********");
  EXPECT_EQ(storage::mask_api_key("sk-test-123456"), "********3456");
  EXPECT_EQ(storage::mask_api_key("密钥密钥密钥密钥密钥"), "********密钥密钥");
}

}  // namespace
}  // namespace tarvo::settings_record_tests
