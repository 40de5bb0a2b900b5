/*
 * Checks how the skill share history is stored, by writing files by hand, loading them with the
 * fixture's key and saving items back. One test feeds the loader absent, blank, well-formed and
 * malformed files and compares the record count or the error. The other saves twice to the same
 * path, because a backup appears only once there is a former file, then passes the items through
 * the removal and view helpers.
 */
#include "web_api/skills/skill_share_history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "storage/crypto.h"
#include "web_api/skill_program.h"

namespace tarvo::web_api::test {
namespace {

TEST_F(SkillShares, HistoryFormsReadAsTheirRecordsOrFailWithTheParsersText) {
  struct Case {
    std::optional<std::string> text;  // none: no file
    std::optional<std::size_t> records;
    // An empty part is found at position 0 of any message, so the failing rows that leave it empty
    // check only the refusal and its 422.
    std::string error_part;
  };
  const std::string full =
      R"({"storageId":"s1","shareUrl":"u","deleteToken":"plain","skillId":"a","skillName":"A","skillVersion":"","createdAt":"t","extra":1})";
  const Case cases[] = {
      {std::nullopt, 0, ""},      {"", 0, ""},
      {" \n\t ", 0, ""},          {"[]", 0, ""},
      {"[" + full + "]", 1, ""},  {R"([["s2","u","t","a","A","1",7,"c"]])", 1, ""},
      {"{}", std::nullopt, ""},   {R"([{"storageId":"s1"}])", std::nullopt, "shareUrl"},
      {"[] x", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Clearing the file first keeps a row without text from reading what an earlier row or step
    // wrote.
    fs::remove(file_);
    if (c.text) write_text_file(file_, *c.text);
    auto loaded = load_skill_share_history(file_, key_.get());
    if (c.records) {
      ASSERT_TRUE(loaded) << c.text.value_or("<none>") << ": " << loaded.error().message;
      EXPECT_EQ(loaded->size(), *c.records);
    } else {
      ASSERT_FALSE(loaded) << *c.text;
      EXPECT_EQ(loaded.error().http_status(), 422);
      EXPECT_NE(loaded.error().message.find(c.error_part), std::string::npos) << loaded.error().message;
    }
  }
  write_text_file(file_, "[" + full + "]");
  auto one = load_skill_share_history(file_, key_.get());
  EXPECT_EQ(one->at(0).package_size, 0) << "a record without packageSize reads as 0";
  EXPECT_EQ(one->at(0).delete_token, "plain") << "plain tokens of older files still read";
}

TEST_F(SkillShares, SavesPrettyWithEncryptedTokensAndKeepsTheFormerFileAsBak) {
  SkillShareHistoryItem a{"s1",   "https://x/s1", "tok-1", "demo",
                          "Demo", "1.0",          0,       "2025-01-01T00:00:00+00:00"};
  ASSERT_TRUE(save_skill_share_history(file_, {a}, key_.get()));
  EXPECT_FALSE(fs::exists(file_.string() + ".bak")) << "nothing to back up the first time";
  const std::string first = read_text_file(file_);
  // ordered_json keeps the keys as they stand in the file; the default json type sorts them and
  // would hide the write order compared below.
  auto stored = nlohmann::ordered_json::parse(first);
  EXPECT_TRUE(
      std::regex_match(stored[0]["deleteToken"].get<std::string>(), std::regex("^[0-9a-f]{24}:[0-9a-f]+$")));
  EXPECT_TRUE(first.starts_with("[\n  {\n    \"storageId\": \"s1\",\n    \"shareUrl\"")) << first;
  EXPECT_FALSE(first.ends_with("\n"));
  std::string keys;
  for (auto& [k, v] : stored[0].items()) keys += k + " ";
  EXPECT_EQ(keys, "storageId shareUrl deleteToken skillId skillName skillVersion packageSize createdAt ");

  SkillShareHistoryItem b = a;
  b.storage_id = "s2";
  ASSERT_TRUE(save_skill_share_history(file_, {b, a}, key_.get()));
  EXPECT_EQ(read_text_file(file_.string() + ".bak"), first);
  EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));
  auto back = load_skill_share_history(file_, key_.get());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(back->at(0).storage_id, "s2");
  EXPECT_EQ(back->at(1).delete_token, "tok-1");

  // Item a is in the list twice, so a single survivor shows that removal takes every match and not
  // just the first.
  std::vector<SkillShareHistoryItem> items{a, b, a};
  remove_shares_by_storage_id(items, "s1");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].storage_id, "s2");
  EXPECT_EQ(share_history_view(*back).dump().find("tok-1"), std::string::npos);
  EXPECT_EQ(share_history_view(*back)[0]["deleteToken"], "");
}

}  // namespace
}  // namespace tarvo::web_api::test
