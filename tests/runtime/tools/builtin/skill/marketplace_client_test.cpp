// The marketplace client's pure parts: query encoding and the catalogue answer's shapes; and the folder
// replacement that installs a package.
#include "runtime/tools/builtin/skill/marketplace_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugin/skill/skill_stage.h"
#include "support/test_home.h"

namespace tarvo::runtime::tools::builtin::skill {
namespace {

namespace fs = std::filesystem;

// A space becomes %20, not a plus sign, and a literal plus becomes %2B, so the two stay distinct
// after decoding. Characters outside ASCII are encoded per UTF-8 byte: é gives two escapes, 办
// three. Letters, digits and - . _ ~ pass unchanged; a slash does not.
TEST(MarketplaceClient, QueryValuesArePercentEncodedByteByByte) {
  EXPECT_EQ(percent_encode_query_value("a b+c"), "a%20b%2Bc");
  EXPECT_EQ(percent_encode_query_value("é"), "%C3%A9");
  EXPECT_EQ(percent_encode_query_value("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode_query_value("办公/x"), "%E5%8A%9E%E5%85%AC%2Fx");
}

// The defaults of page and size repeat the 2 and 30 passed to read_marketplace_page below, so a
// row that leaves them out expects the requested values back.
TEST(MarketplaceClient, PageShapes) {
  struct Case {
    std::string body;
    std::string error;  // empty: read
    std::size_t items = 0;
    std::int64_t total = 0, page = 2, size = 30;
  };
  const std::string one = R"({"id":1,"pluginId":"a"})";
  // With "data" as an array, a missing total falls back to the item count; with "data" as an
  // object it falls back to 0. Numbers of the wrong type, such as "9" or 1.5, are ignored in
  // favour of the fallback. A null "data" is an empty page, but an absent one is an error. One bad
  // item fails the whole page.
  const std::vector<Case> cases = {
      {R"({"data":[)" + one + R"(],"total":57})", "", 1, 57},
      {R"({"data":[)" + one + "]}", "", 1, 1},
      {R"({"data":{"items":[)" + one + "]}}", "", 1, 0},
      {R"({"data":{"total":5,"page":4}})", "", 0, 5, 4},
      {R"({"data":{"items":[],"total":"9","size":1.5}})", "", 0, 0},
      {R"({"data":null})", "", 0, 0},
      {R"({"items":[]})", "No data in marketplace response"},
      {"[1]", "No data in marketplace response"},
      {R"({"data":[{"pluginId":"a"}]})", "Failed to parse marketplace items: "},
      {R"({"data":[{"id":1,"pluginId":"a","downloads":1.5}]})", "Failed to parse marketplace items: "},
  };
  for (const auto& c : cases) {
    auto page = read_marketplace_page(c.body, 2, 30);
    if (!c.error.empty()) {
      ASSERT_FALSE(page) << c.body;
      // Only the prefix is compared, because parse failures append their own detail after it.
      EXPECT_TRUE(page.error().message().starts_with(c.error)) << page.error().message();
      continue;
    }
    ASSERT_TRUE(page) << c.body << ": " << page.error().full_text();
    EXPECT_EQ(page->items.size(), c.items) << c.body;
    EXPECT_EQ(page->total, c.total) << c.body;
    EXPECT_EQ(page->page, c.page) << c.body;
    EXPECT_EQ(page->size, c.size) << c.body;
  }
}

// Snake-case keys are read as well as camel-case ones, unknown keys such as "extra" are ignored,
// and a name of only spaces is replaced by the plugin id.
TEST(MarketplaceClient, ItemKeysAliasesAndNameFallback) {
  auto page = read_marketplace_page(
      R"({"data":[{"id":3,"plugin_id":"x-y","name":"  ","package_size":9,"tenant_name":"T","created_at":"c","extra":1},
                  {"id":4,"pluginId":"z","name":"Zed","featured":true,"downloads":12}]})",
      1, 100);
  ASSERT_TRUE(page) << page.error().full_text();
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].plugin_id, "x-y");
  EXPECT_EQ(page->items[0].name, "x-y");
  EXPECT_EQ(page->items[0].package_size, 9);
  EXPECT_EQ(page->items[0].tenant_name, "T");
  EXPECT_EQ(page->items[0].created_at, "c");
  EXPECT_EQ(page->items[1].name, "Zed");
  EXPECT_TRUE(page->items[1].featured);
  EXPECT_EQ(page->items[1].downloads, 12);
}

class SkillFolderStage : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed when the statement ends, and the code
  // under test can read the file at once.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
  }
  // Must stay declared before source_ and skills_: members are initialised in declaration order,
  // and both paths are built from it.
  tarvo::testing::TempDir dir_;
  fs::path source_ = dir_.path() / "source";
  fs::path skills_ = dir_.path() / "skills";
};

TEST_F(SkillFolderStage, ReplacesTheWholeFolderAndLeavesNothingHidden) {
  write(source_ / "SKILL.md", "---\nname: s\ndescription: d\n---\nnew");
  write(source_ / "lib" / "a.txt", "a");
  write(skills_ / "s" / "old-only.txt", "old");
  ASSERT_TRUE(plugin::skill::stage_skill_directory(source_, skills_, "s"));
  EXPECT_TRUE(fs::exists(skills_ / "s" / "lib" / "a.txt"));
  EXPECT_FALSE(fs::exists(skills_ / "s" / "old-only.txt"));
  std::vector<std::string> names;
  // directory_iterator also lists names that start with a dot, so finding just "s" shows that no
  // staging or backup folder was left.
  for (const auto& e : fs::directory_iterator(skills_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"s"});
  // The source is copied, not moved, so it is still complete afterwards.
  EXPECT_TRUE(fs::exists(source_ / "lib" / "a.txt"));
}

// Both refusals must come before the swap, so the installed skill survives a bad replacement.
TEST_F(SkillFolderStage, RefusesLinksAndBrokenSkillsBeforeTouchingTheTarget) {
  write(skills_ / "s" / "SKILL.md", "---\nname: s\ndescription: old\n---\nold");
  write(source_ / "SKILL.md", "---\nname: s\ndescription: d\n---\nnew");
  fs::create_symlink("/etc/passwd", source_ / "link");
  auto linked = plugin::skill::stage_skill_directory(source_, skills_, "s");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "reject symlink skill 's'");
  // With the link still there, the second call would stop at the link check and not reach the
  // front matter validation.
  fs::remove(source_ / "link");
  write(source_ / "SKILL.md", "no front matter");
  auto broken = plugin::skill::stage_skill_directory(source_, skills_, "s");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "validate skill 's'");
  std::ifstream in(skills_ / "s" / "SKILL.md");
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Neither version of the source contains "old", so finding it proves the file is the one
  // installed at the start.
  EXPECT_NE(kept.find("old"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::skill
