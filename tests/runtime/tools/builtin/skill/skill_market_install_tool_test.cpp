// SkillMarketInstall against the marketplace on loopback: the input rules, installed skills (never
// downloaded again), a real download into the user's skills folder with the rescan and the disabled
// list, and the failures.
#include "runtime/tools/builtin/skill/skill_market_install_tool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/async/block_on.h"
#include "common/async/task.h"
#include "runtime/tools/builtin/skill/market_harness.h"
#include "runtime/tools/builtin/skill/skill_market_search_tool.h"

namespace tarvo::runtime::tools::builtin::skill {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::error_text;

// Installs nothing and says it did.
class SilentMarketplace final : public MarketplaceClient {
 public:
  async::Task<Result<MarketplaceSkillPage>> fetch_skills(std::uint32_t, std::uint32_t, std::optional<std::string>,
                                                         std::optional<std::string>) override {
    co_return MarketplaceSkillPage{};
  }
  async::Task<Result<std::string>> install_skill(std::string plugin_id, std::filesystem::path,
                                                 std::filesystem::path, std::int64_t) override {
    // Success is reported without writing a folder, so a later rescan has nothing to find for this
    // plugin id.
    co_return "Installed '" + plugin_id + "'";
  }
};

// Reads the whole file as raw bytes, so line ends are compared as stored. A file that cannot be
// opened reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class MarketInstall : public testing::MarketHarness {
 protected:
  // The folder has to exist before a test ends with fs::is_empty(temp_), which throws on a missing
  // path. Members are initialised before this body runs, so temp_ is already set.
  MarketInstall() { fs::create_directories(temp_); }
  SkillMarketInstallTool tool(std::shared_ptr<MarketplaceClient> marketplace = nullptr) {
    MarketInstallRoots roots{{user_root_, plugin::skill::SkillScope::User},
                             {shared_root_, plugin::skill::SkillScope::Global},
                             temp_};
    // A null marketplace selects the harness client that talks to the loopback server; a test
    // passes its own object to replace it. The registry and the disabled list are shared with the
    // fixture, so effects of a call can be read there.
    return SkillMarketInstallTool(std::move(roots), marketplace ? marketplace : client(), registry_, enablement_);
  }
  // Each call builds a new tool, so whatever carries over between calls lives in the registry, the
  // disabled list or on disk. The temporary tool outlives its coroutine because run() blocks until
  // the task is done, within the same full expression.
  ToolCallResult call(json input, std::shared_ptr<MarketplaceClient> marketplace = nullptr) {
    return run(tool(std::move(marketplace)).call(std::move(input), context_));
  }
  tarvo::testing::TempDir temp_dir_;
  // Built from temp_dir_, so it must stay declared after it: members are initialised in
  // declaration order.
  fs::path temp_ = temp_dir_.path() / "tmp";
};

TEST_F(MarketInstall, InputRules) {
  const std::string package = "tool execution failed: Missing required field: packageId";
  const std::string plugin = "tool execution failed: Missing required field: pluginId";
  struct Case {
    json input;
    std::string error;  // empty: accepted
    std::int64_t package_id = 0;
    std::string plugin_id;
  };
  // Package ids must be whole JSON numbers that fit a signed 64-bit integer: 9223372036854775808
  // is one above the maximum and is refused, as are 1.5 and the text "12", while -3 passes. A
  // refused id is reported as a missing field. Plugin ids must be text that is not blank, and are
  // trimmed, so "  my-skill \t" becomes "my-skill".
  const std::vector<Case> cases = {
      {json::array(), package, 0, ""},
      {json{{"pluginId", "x"}}, package, 0, ""},
      // The alternative key is read only when the main one is absent.
      {json{{"packageId", "12"}, {"package_id", 12}, {"pluginId", "x"}}, package, 0, ""},
      {json{{"packageId", 1.5}, {"pluginId", "x"}}, package, 0, ""},
      {json{{"packageId", 9223372036854775808ull}, {"pluginId", "x"}}, package, 0, ""},
      {json{{"package_id", 12}, {"pluginId", "x"}}, "", 12, "x"},
      {json{{"packageId", -3}, {"pluginId", "x"}}, "", -3, "x"},
      {json{{"packageId", 1}, {"pluginId", "   "}}, plugin, 0, ""},
      {json{{"packageId", 1}}, plugin, 0, ""},
      {json{{"packageId", 1}, {"pluginId", 5}, {"plugin_id", "x"}}, plugin, 0, ""},
      {json{{"packageId", 1}, {"plugin_id", "  my-skill \t"}}, "", 1, "my-skill"},
  };
  for (const auto& c : cases) {
    auto read = read_market_install_input(c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << c.input.dump();
      EXPECT_EQ(tool_error_text(read.error()), c.error) << c.input.dump();
      // A refused input has no value to read, so the field checks below are for accepted cases
      // only.
      continue;
    }
    ASSERT_TRUE(read) << c.input.dump();
    EXPECT_EQ(read->package_id, c.package_id);
    EXPECT_EQ(read->plugin_id, c.plugin_id);
  }
}

TEST_F(MarketInstall, InstalledSkillIsReportedAndNothingIsDownloaded) {
  user_skill("pdf-tools");
  scan();
  const std::string id = (user_root_ / "pdf-tools").string();
  // The market offers the same plugin id with the body "new", so an unwanted download would show
  // in the installed SKILL.md.
  market_.add_package(5, test::make_zip({{"SKILL.md", "---\nname: pdf-tools\ndescription: d\n---\nnew"}}));

  // The padded id must still match the installed folder pdf-tools, and it comes back trimmed in
  // the answer.
  auto enabled = call({{"packageId", 5}, {"pluginId", " pdf-tools "}});
  ASSERT_TRUE(enabled) << error_text(enabled);
  EXPECT_EQ(enabled->data, (json{{"installed", false},
                                 {"alreadyInstalled", true},
                                 {"enabled", true},
                                 {"pluginId", "pdf-tools"},
                                 {"skillId", id},
                                 {"refreshed", false}}));

  // The disabled list is keyed by the skill's folder path, the same string the index uses as its
  // id. The next call must pick up the changed file without a rescan.
  disable({id});
  auto disabled = call({{"packageId", 5}, {"pluginId", "pdf-tools"}});
  ASSERT_TRUE(disabled) << error_text(disabled);
  EXPECT_EQ(disabled->data, (json{{"installed", false},
                                  {"alreadyInstalled", true},
                                  {"enabled", false},
                                  {"pluginId", "pdf-tools"},
                                  {"skillId", id},
                                  {"refreshed", false},
                                  {"blockedReason", "disabled_by_user"},
                                  {"message", std::string(kInstalledDisabledMessage)}}));
  EXPECT_EQ(disabled->content, disabled->data.dump(2));
  // Checked after both calls, so it covers the enabled and the disabled answer.
  EXPECT_TRUE(market_.download_requests().empty());
  EXPECT_EQ(read_text(user_root_ / "pdf-tools" / "SKILL.md").find("new"), std::string::npos);
}

TEST_F(MarketInstall, InstallsRescansAndEnablesTheNewSkill) {
  user_skill("existing");
  scan();
  {
    std::lock_guard lock(registry_->mutex);
    // Plants a cached body that the install must drop; otherwise an old text could be served after
    // the files changed. The braces release the mutex before the install runs, since the install
    // updates this same registry.
    registry_->loaded_bodies["stale"] = "old body";
  }
  const std::string id = (user_root_ / "chart-maker").string();
  // Switched off once, by id and by its package name; both come off the list.
  disable({id, "chart-maker", "other"});
  // The archive keeps its files under chart/, but they must land in chart-maker: the folder is
  // named after the plugin id and the archive's top folder is dropped. The padded category tests
  // trimming in the stored metadata.
  market_.add_package(42,
                      test::make_zip({{"chart/SKILL.md", "---\nname: chart-maker\ndescription: charts\n---\nDraw."},
                                      {"chart/lib/run.py", "print(1)"}}),
                      "  办公 ");

  // The extra reason key must not disturb the install.
  auto result = call({{"packageId", 42}, {"pluginId", "  chart-maker "}, {"reason", "charts"}});
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(result->data, (json{{"installed", true},
                                {"pluginId", "chart-maker"},
                                {"skillId", id},
                                {"refreshed", true},
                                {"message", "Installed 'chart-maker'"},
                                {"nextAction", "Call Skill with skill_id=" + id + " before using the new capability."}}));
  // A file in a subfolder shows that the whole package is unpacked, not just SKILL.md.
  EXPECT_EQ(read_text(user_root_ / "chart-maker" / "lib" / "run.py"), "print(1)");
  EXPECT_EQ(read_text(user_root_ / "chart-maker" / ".zuvon-meta.json"), R"({"category":"办公"})");
  {
    std::lock_guard lock(registry_->mutex);
    EXPECT_TRUE(registry_->index.contains(id));
    // The rescan replaces the index, so the skill that was there before must be found again as
    // well.
    EXPECT_TRUE(registry_->index.contains((user_root_ / "existing").string()));
    EXPECT_TRUE(registry_->loaded_bodies.empty());
  }
  // Only the entries for the installed skill are removed; an unrelated disabled skill stays off.
  EXPECT_EQ(stored_disabled(), std::set<std::string>{"other"});
  // The download: the link with the key, then the archive without it.
  const auto downloads = market_.download_requests();
  // ASSERT rather than EXPECT, because the lines below index both requests.
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0].path, "/v1/skill-packages/42/download");
  EXPECT_EQ(downloads[0].header("Authorization"), std::string("Bearer ") + testing::kMarketSessionKey);
  EXPECT_EQ(downloads[1].header("Authorization"), "");
  // Nothing of the install's work is left behind.
  EXPECT_TRUE(fs::is_empty(temp_));
  // Names with a leading dot directly under the skills root would be leftovers of the install. The
  // .zuvon-meta.json file sits one level deeper and is not visited.
  for (const auto& entry : fs::directory_iterator(user_root_))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST_F(MarketInstall, FailuresLeaveTheIndexAsItWas) {
  user_skill("existing");
  scan();
  // This archive downloads and unpacks but holds no SKILL.md, so the failure comes after
  // extraction has begun.
  market_.add_package(7, test::make_zip({{"README.md", "no skill here"}}));
  struct Case {
    json input;
    std::string error;
  };
  // Three different stages fail: package 99 is unknown to the market, package 7 lacks SKILL.md,
  // and "Bad.Id" is refused as a plugin id although its package exists.
  const std::vector<Case> cases = {
      {json{{"packageId", 99}, {"pluginId", "ghost"}}, "tool execution failed: Download API error: {\"error\":\"no such package\"}"},
      {json{{"packageId", 7}, {"pluginId", "no-skill"}},
       "tool execution failed: skill package 'no-skill' missing SKILL.md after extraction"},
      {json{{"packageId", 7}, {"pluginId", "Bad.Id"}}, "tool execution failed: Invalid plugin_id: Bad.Id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(call(c.input)), c.error) << c.input.dump();
    // Taken after the call has finished and released at the end of each round, before the next
    // call needs the registry. The size stays 1 for the skill "existing".
    std::lock_guard lock(registry_->mutex);
    EXPECT_EQ(registry_->index.size(), 1u);
  }
  // A failed unpack must not leave a half-made folder where later scans would look.
  EXPECT_FALSE(fs::exists(user_root_ / "no-skill"));
  EXPECT_TRUE(fs::is_empty(temp_));
}

TEST_F(MarketInstall, InstalledButNotFoundAfterTheRescan) {
  scan();
  EXPECT_EQ(error_text(call({{"packageId", 3}, {"pluginId", "phantom"}}, std::make_shared<SilentMarketplace>())),
            "tool execution failed: Installed skill 'phantom' was not found after registry refresh");
}

TEST_F(MarketInstall, OwnDescriptionSaysWhatItIsNot) {
  auto entry = run(tool().catalog_entry());
  EXPECT_EQ(entry.name, "SkillMarketInstall");
  EXPECT_EQ(entry.result_size_limit, 4000u);
  EXPECT_EQ(entry.default_timeout_secs, std::optional<std::uint64_t>(180));
  EXPECT_NE(entry.description.find("不是 GitHub、URL 或本地目录安装器"), std::string::npos);
  // find() returns npos, the largest size_t, when text is absent, so a missing first phrase fails
  // this comparison. The check above already rules out a missing second phrase.
  EXPECT_LT(entry.description.find("不是运行时 skill_id。"), entry.description.find("不是 GitHub"));
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::skill
