// Installing a marketplace package against the skill package service on loopback: the download link's
// keys, the archive fetched without the key, the plugin-id check after the download, the folder swap and
// the meta file, and what a failure leaves behind.
#include "runtime/tools/builtin/skill/marketplace_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/async/block_on.h"
#include "plugin/skill/skill_stage.h"
#include "runtime/tools/builtin/skill/skill_market_install_tool.h"
// After the tool: the harness reads the tool types.
#include "runtime/tools/builtin/skill/market_harness.h"
#include "support/test_home.h"

namespace tarvo::runtime::tools::builtin::skill::testing {
namespace {

using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// The smallest SKILL.md that passes validation here. The name in it need not equal the plugin id:
// packages named "a" install as "demo" below.
std::string skill_md(const std::string& name) { return "---\nname: " + name + "\ndescription: d\n---\nbody\n"; }

class MarketplaceInstall : public MarketHarness {
 protected:
  // skills_ receives the finished folder and work_ holds the temporary download. The first call
  // signs in; later calls in the same test reuse that auth manager.
  Result<std::string> install(const std::string& plugin_id, std::int64_t id) {
    return run(install_marketplace_skill(plugin_id, skills_, work_, signed_in_keys(), id));
  }
  std::vector<fs::path> work_entries() {
    std::vector<fs::path> out;
    // Iterating a folder that does not exist throws, and nothing here creates work_ before an
    // install runs.
    if (fs::exists(work_))
      for (const auto& e : fs::directory_iterator(work_)) out.push_back(e.path());
    return out;
  }
  // Lists the dot-named entries, which is how leftover staging and backup folders show up. skills_
  // must already exist, so call it after an install.
  std::vector<std::string> hidden_in_skills() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(skills_))
      if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
    return out;
  }
  tarvo::testing::TempDir dir_;
  fs::path skills_ = dir_.path() / "skills";
  fs::path work_ = dir_.path() / "tmp";
};

TEST_F(MarketplaceInstall, LinkKeysDecideUrlAndMetaFile) {
  market_.add_package(1, test::make_zip({{"SKILL.md", skill_md("a")}}));
  // The link answer's "data" object.
  struct Case {
    json data;
    std::string meta;  // the expected .zuvon-meta.json; empty: none written
  };
  const std::string url = market_.package_url(1);
  // package_url wins over url when both are strings; when it is a number, url is used instead. The
  // category is trimmed, and a blank one is left out of the meta file. When neither category nor
  // display names remain, no meta file is written.
  const std::vector<Case> cases = {
      {json{{"url", url}, {"category", "  办公 "}}, R"({"category":"办公"})"},
      {json{{"package_url", url}, {"url", "http://127.0.0.1:1/never"}}, ""},
      {json{{"package_url", 7}, {"url", url}, {"displayI18n", nullptr}, {"display_i18n", {{"en", 1}}}}, ""},
      {json{{"package_url", url}, {"display_i18n", {{"en-US", {{"name", "A"}}}}}, {"category", " "}},
       R"({"displayI18n":{"en-US":{"name":"A"}}})"},
  };
  for (const auto& c : cases) {
    market_.set_link_data(1, c.data);
    auto done = install("demo", 1);
    ASSERT_TRUE(done) << c.data.dump() << ": " << done.error().full_text();
    EXPECT_EQ(*done, "Installed 'demo'");
    const fs::path meta = skills_ / "demo" / ".zuvon-meta.json";
    if (c.meta.empty()) {
      // All rows install into the same folder. The first one writes a meta file, so its absence
      // after the second also shows that the swap carries nothing over from the previous install.
      EXPECT_FALSE(fs::exists(meta)) << c.data.dump();
    } else {
      EXPECT_EQ(read_text_file(meta), c.meta);
    }
  }
  for (const auto& r : market_.download_requests()) {
    if (r.method == "GET") {
      EXPECT_EQ(r.header("Authorization"), "") << "the archive request carries no key";
    }
  }
  EXPECT_TRUE(work_entries().empty());
}

TEST_F(MarketplaceInstall, FailuresNameTheirStepAndLeaveNothing) {
  market_.add_package(1, test::make_zip({{"SKILL.md", skill_md("a")}}));
  market_.add_package(2, test::make_zip({{"readme.txt", "no skill here"}}));
  market_.add_package(3, test::make_zip({{"SKILL.md", "no front matter"}}));
  market_.add_package(4, test::make_zip({{"../escape/SKILL.md", skill_md("a")}}));
  market_.add_package(5, test::make_zip({{"SKILL.md", skill_md("a")}}));
  market_.set_link_data(5, json{{"nothing", true}});
  struct Case {
    std::string plugin_id;
    std::int64_t id;
    std::string error;
  };
  // The ids select the packages added above: 2 has no SKILL.md, 3 has one without front matter, 4
  // has an entry path that climbs out of the folder, and 5 has link data without a URL. No package
  // 99 exists, so the service's answer body ends up in the message. Plugin ids fail on a capital
  // letter, on being empty, on a leading hyphen and at 65 characters.
  const std::vector<Case> cases = {
      {"Demo", 1, "Invalid plugin_id: Demo"},
      {"", 1, "Invalid plugin_id: "},
      {"-x", 1, "Invalid plugin_id: -x"},
      {std::string(65, 'a'), 1, "Invalid plugin_id: " + std::string(65, 'a')},
      {"demo", 2, "skill package 'demo' missing SKILL.md after extraction"},
      {"demo", 3, "validate skill 'demo'"},
      {"demo", 4, "unsafe zip entry: ../escape/SKILL.md"},
      {"demo", 5, "No package_url in response"},
      {"demo", 99, "Download API error: {\"error\":\"no such package\"}"},
  };
  for (const auto& c : cases) {
    auto done = install(c.plugin_id, c.id);
    ASSERT_FALSE(done) << c.plugin_id << " " << c.id;
    EXPECT_EQ(done.error().message(), c.error);
    EXPECT_FALSE(fs::exists(skills_ / "demo")) << c.error;
    EXPECT_TRUE(work_entries().empty()) << c.error << ": the temporary folder is removed";
  }
  // The plugin id is checked only after the download.
  std::size_t archive_gets = 0;
  for (const auto& r : market_.download_requests())
    if (r.method == "GET") ++archive_gets;
  // Packages 2, 3 and 4 account for three archive requests. A fourth can come only from the rows
  // with an invalid plugin id, so the count would stay at three if the id were checked first.
  EXPECT_GE(archive_gets, 4u);
}

// The archive keeps its files under pkg/, but they land directly in demo: the folder that holds
// SKILL.md becomes the skill folder.
TEST_F(MarketplaceInstall, ReinstallReplacesTheWholeFolder) {
  write_text_file(skills_ / "demo" / "SKILL.md", skill_md("old"));
  write_text_file(skills_ / "demo" / "old-only.txt", "old");
  market_.add_package(1, test::make_zip({{"pkg/SKILL.md", skill_md("new")}, {"pkg/new.txt", "new"}}));
  auto done = install("demo", 1);
  ASSERT_TRUE(done) << done.error().full_text();
  EXPECT_FALSE(fs::exists(skills_ / "demo" / "old-only.txt"));
  EXPECT_EQ(read_text_file(skills_ / "demo" / "new.txt"), "new");
  EXPECT_TRUE(hidden_in_skills().empty()) << "no staging or backup folder stays";
}

TEST_F(MarketplaceInstall, ConcurrentInstallsOfOneSkillBothLand) {
  // Both replacements of one folder in the same millisecond would share their staging and backup names.
  const fs::path a = dir_.path() / "a", b = dir_.path() / "b";
  write_text_file(a / "SKILL.md", skill_md("a"));
  write_text_file(b / "SKILL.md", skill_md("b"));
  // Whether the two threads overlap depends on scheduling, so the race is repeated. From the
  // second round on, both calls also replace an existing folder.
  for (int round = 0; round < 20; ++round) {
    // Each thread writes its own Status, and both are read only after the joins, so they need no
    // lock.
    Status first, second;
    std::thread t1([&] { first = plugin::skill::stage_skill_directory(a, skills_, "same"); });
    std::thread t2([&] { second = plugin::skill::stage_skill_directory(b, skills_, "same"); });
    t1.join();
    t2.join();
    ASSERT_TRUE(first) << first.error().full_text();
    ASSERT_TRUE(second) << second.error().full_text();
    // Either source may win, so only the presence of a SKILL.md is checked, not whose it is.
    ASSERT_TRUE(fs::exists(skills_ / "same" / "SKILL.md")) << "round " << round;
    ASSERT_TRUE(hidden_in_skills().empty()) << "round " << round;
  }
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::skill::testing
