// The global skill sync against the skill package service on loopback: which package wins, where it is
// installed, what is removed, what the state file records, and the failures that end a run or only skip
// one package.
#include "plugin/skill/global_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/json.h"
#include "storage/global_skills_state.h"
#include "support/checked_runtime.h"
#include "support/http_test_server.h"
#include "support/marketplace_fixture.h"
#include "support/test_home.h"

namespace tarvo::plugin::skill {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

// Shared by the fake service and fixed_key, so the key the sync sends is the one the routes were
// set up with.
constexpr const char* kKey = "sk-sync-1";

// Plays the part of the key source that sync_global_skills is handed; it is a coroutine because
// the sync awaits its key.
async::Task<Result<std::string>> fixed_key() { co_return std::string(kKey); }

// The version line matters twice: the sync reads it from copies already on disk, and the tests
// search for it to see which archive was installed.
std::string skill_md(const std::string& name, const std::string& version) {
  return "---\nname: " + name + "\ndescription: about " + name + "\nversion: " + version + "\n---\nbody\n";
}

// Builds one listing entry. The name repeats the plugin id and package_url stays empty, so the
// archive's address has to come from the separate download request.
json package(std::int64_t id, const std::string& plugin_id, const std::string& version, const std::string& scope) {
  return json{{"id", id},           {"plugin_id", plugin_id}, {"name", plugin_id},
              {"version", version}, {"package_url", ""},     {"scope", scope}};
}

// Holds a loopback service, a running async runtime and a temporary tree with two separate skill
// roots, one global and one for the user. Whatever a run should remember between two sync() calls
// must therefore be on disk, since config() is built anew for each.
class GlobalSkillSync : public ::testing::Test {
 protected:
  // The runtime runs from here until the destructor body, so it is stopped before the server, the
  // routes and the temporary folder are destroyed.
  GlobalSkillSync() { runtime_.start(); }
  ~GlobalSkillSync() override { runtime_.stop(); }
  void list(const json& packages) { market_.set_listing_answer(200, json{{"data", packages}}.dump()); }
  // A package whose archive holds the skill in a folder of its own.
  void serve(std::int64_t id, const std::string& plugin_id, const std::string& version) {
    market_.add_package(id, test::make_zip({{plugin_id + "/SKILL.md", skill_md(plugin_id, version)}}));
  }
  SkillSyncConfig config() {
    SkillSyncConfig c;
    c.state_path = home_ / "global" / "state.json";
    c.downloads_dir = home_ / "global" / "downloads" / "skills";
    c.prepared_dir = home_ / "global" / "prepared" / "skills";
    c.global_skills_dir = global_;
    // Both roots are searched for existing copies, but the global one alone is what the sync fills
    // with new skills and cleans up.
    c.skill_roots = {user_, global_};
    c.user_skills_dir = user_;
    c.write_state = storage::write_global_skills_state;
    return c;
  }
  // Blocks the test thread until the whole run is over, so files and recorded requests can be
  // checked right after it returns. An empty base means the loopback server.
  Result<SkillSyncResult> sync(std::string base = "") {
    if (base.empty()) base = server_.url("");
    return async::block_on(runtime_.executor(), sync_global_skills(config(), base, fixed_key));
  }
  // The package ids whose download link was asked for, in order.
  std::vector<std::string> link_requests() const {
    std::vector<std::string> out;
    // The same record also holds the archive fetches; asking for a link is a POST, which tells the
    // two apart.
    for (const auto& r : market_.download_requests())
      if (r.method == "POST") out.push_back(r.path);
    return out;
  }
  json state_file() { return *parse_json(read_text_file(home_ / "global" / "state.json")); }
  // Writes SKILL.md alone. A test that needs the folder to look like one installed by a sync adds
  // the .scope marker itself.
  void installed_skill(const fs::path& root, const std::string& id, const std::string& version) {
    write_text_file(root / id / "SKILL.md", skill_md(id, version));
  }

  async::Runtime runtime_{test::checked_runtime_options()};
  test::HttpTestServer server_;
  // The routes take the server by reference and the paths below start from temp_, so the order of
  // these members must stay.
  test::MarketplaceRoutes market_{server_, kKey};
  tarvo::testing::TempDir temp_;
  fs::path home_ = temp_.path() / "home";
  fs::path global_ = home_ / "skills";
  fs::path user_ = temp_.path() / "user" / "skills";
};

TEST_F(GlobalSkillSync, VersionComparisonTable) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  };
  using so = std::strong_ordering;
  // Parts compare as numbers, so 1.10 is above 1.9; missing parts count as zero, and "_" separates
  // like ".". It is not semantic versioning: 1.0-beta ranks above 1.0, and "01" ranks below "1"
  // instead of equalling it.
  const std::vector<Case> cases = {
      {"1.0", "1.0.0", so::equal},     {"1.10", "1.9", so::greater}, {"1.0-beta", "1.0", so::greater},
      {"01", "1", so::less},           {"1.2.0", "1.10.0", so::less}, {"", "0", so::less},
      {" 2.0 ", "2.0", so::equal},     {"+3", "3", so::less},       {"1_2", "1.2", so::equal},
      {"1.a", "1.b", so::less},        {"1.0", "", so::greater},     {"1.", "1.0", so::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_skill_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // The swapped call must give the mirrored result. For an expected less the inner value is -1,
    // and 0 <=> -1 is greater; equal stays equal.
    EXPECT_EQ(compare_skill_versions(c.b, c.a), 0 <=> (c.order == so::less ? -1 : c.order == so::greater ? 1 : 0))
        << c.b << " vs " << c.a;
  }
}

TEST_F(GlobalSkillSync, ArtifactNameParts) {
  EXPECT_EQ(sanitize_artifact_name_part("1.0 beta"), "1.0_beta");
  // "/", "é" and "+" make three underscores. Replacing byte by byte would make four, as é takes
  // two bytes in UTF-8.
  EXPECT_EQ(sanitize_artifact_name_part("v2/é+x"), "v2___x") << "one \"_\" per character, é included";
  EXPECT_EQ(sanitize_artifact_name_part("a-b_c.D9"), "a-b_c.D9");
}

TEST_F(GlobalSkillSync, DedupePrefersTenantThenVersionThenId) {
  // Each pair settles one rule. For browser, tenant 1.0 beats public 2.0; for find-skills, the
  // scopes tie and 1.10.0 beats 1.2.0; for dws, scope and version tie and the higher id 9 wins.
  list(json::array({package(5, "browser", "1.0", "tenant"), package(6, "browser", "2.0", "public"),
                    package(4, "find-skills", "1.10.0", "tenant"), package(3, "find-skills", "1.2.0", "tenant"),
                    package(7, "dws", "1.0", "public"), package(9, "dws", "1.0", "public")}));
  // Archives are registered for the three winners alone, so choosing a loser would also show up as
  // a missing install.
  serve(5, "browser", "1.0");
  serve(4, "find-skills", "1.10.0");
  serve(9, "dws", "1.0");
  write_text_file(home_ / "global" / "state.json", R"({"migrations":{"m1":true},"other":1})");

  auto result = sync();
  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_EQ(link_requests(), (std::vector<std::string>{"/v1/skill-packages/4/download", "/v1/skill-packages/5/download",
                                                      "/v1/skill-packages/9/download"}))
      << "one package per plugin id, handled in id order";
  // The result lists are sorted by plugin id, whereas the requests above went out by package id:
  // 4, 5, 9.
  EXPECT_EQ(result->installed, (std::vector<std::string>{"browser", "dws", "find-skills"}));
  EXPECT_EQ(result->changed, result->installed);
  EXPECT_TRUE(result->updated.empty());
  EXPECT_EQ(read_text_file(global_ / "find-skills" / ".scope"), "tenant");
  EXPECT_EQ(read_text_file(global_ / "dws" / ".scope"), "public");
  EXPECT_NE(read_text_file(global_ / "find-skills" / "SKILL.md").find("version: 1.10.0"), std::string::npos);
  // The downloaded archive stays after the install, named after plugin id and version.
  EXPECT_TRUE(fs::exists(home_ / "global" / "downloads" / "skills" / "find-skills-1.10.0.zip"));

  const json state = state_file();
  EXPECT_EQ(state["migrations"], json({{"m1", true}})) << "the migrations' member stays";
  EXPECT_EQ(state["other"], 1);
  EXPECT_EQ(state["globalSkills"]["installed"], json({{"browser", "1.0"}, {"dws", "1.0"}, {"find-skills", "1.10.0"}}));
  EXPECT_GT(state["globalSkills"]["updatedAtUnixSeconds"].get<std::uint64_t>(), 0u);

  for (const auto& r : market_.download_requests()) {
    if (r.method == "POST") {
      EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kKey);
    } else {
      EXPECT_EQ(r.header("Authorization"), "") << "archives are fetched without the key";
    }
  }
  ASSERT_FALSE(market_.listing_requests().empty());
  EXPECT_EQ(market_.listing_requests().front().query, "page=1&size=100");
}

TEST_F(GlobalSkillSync, ExtrasLeaveTheGlobalFolderAndRecordedSkillsFollowTheList) {
  // Recorded: a non-required skill (folder present), one without a folder, a required one at the listed
  // version, and a required one the list no longer holds.
  write_text_file(home_ / "global" / "state.json",
                  json{{"globalSkills",
                        {{"installed", {{"old-skill", "1"}, {"gone", "1"}, {"find-skills", "2.0"}, {"dws", "1.0"}}},
                         {"updatedAtUnixSeconds", 5}}}}
                      .dump());
  installed_skill(global_, "old-skill", "1");
  installed_skill(global_, "find-skills", "2.0");
  installed_skill(global_, "dws", "1.0");
  installed_skill(global_, "legacy", "1");
  // The "public" marker on a folder that is neither recorded nor listed gets it removed. "keep"
  // has no marker and stays, "browser" is marked tenant and stays, and "Upper" stays despite its
  // marker.
  write_text_file(global_ / "legacy" / ".scope", "public");
  installed_skill(global_, "keep", "1");
  installed_skill(global_, "Upper", "1");
  write_text_file(global_ / "Upper" / ".scope", "public");
  installed_skill(global_, "browser", "1");
  write_text_file(global_ / "browser" / ".scope", "tenant");
  // The user's own copy at another version than listed, and a listed package nobody has.
  installed_skill(user_, "my-tool", "1.0");
  list(json::array({package(1, "find-skills", "2.0", "tenant"), package(2, "my-tool", "1.1", "public"),
                    package(3, "nobody", "1.0", "public")}));
  serve(2, "my-tool", "1.1");

  auto result = sync();
  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_EQ(link_requests(), std::vector<std::string>{"/v1/skill-packages/2/download"})
      << "the recorded version and the unknown package cost no request";
  EXPECT_EQ(result->updated, std::vector<std::string>{"my-tool"});
  // find-skills is skipped because the recorded version equals the listed one. "nobody" is skipped
  // because no root holds a copy, unlike browser, dws and find-skills, which the test before
  // installs from nothing.
  EXPECT_EQ(result->skipped, (std::vector<std::string>{"find-skills", "nobody"}));
  // Changed means updated or removed. "gone" counts although it had no folder, as its entry leaves
  // the record.
  EXPECT_EQ(result->changed, (std::vector<std::string>{"dws", "gone", "legacy", "my-tool", "old-skill"}));
  EXPECT_TRUE(result->installed.empty());
  EXPECT_NE(read_text_file(user_ / "my-tool" / "SKILL.md").find("version: 1.1"), std::string::npos);
  for (const char* gone : {"old-skill", "legacy", "dws"}) EXPECT_FALSE(fs::exists(global_ / gone)) << gone;
  for (const char* kept : {"keep", "Upper", "browser", "find-skills"}) EXPECT_TRUE(fs::exists(global_ / kept)) << kept;
  EXPECT_EQ(state_file()["globalSkills"]["installed"], json({{"find-skills", "2.0"}}))
      << "user copies are not recorded";
}

TEST_F(GlobalSkillSync, OnePackageFailingDoesNotEndTheRun) {
  list(json::array({package(1, "Browser", "1.0", "tenant"), package(2, "dws", "1.0", "tenant"),
                    package(3, "find-skills", "1.0", "odd")}));
  serve(2, "dws", "1.0");
  market_.set_link_data(2, json{{"url", ""}});
  serve(3, "find-skills", "1.0");
  // With this copy in place the package is a candidate for an update. Without it, it could be
  // skipped as one nobody has, and the id check would not be what is tested.
  installed_skill(user_, "Browser", "0.1");

  auto result = sync(server_.url("") + "//");
  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_EQ(result->skipped, (std::vector<std::string>{"Browser", "dws"}));
  EXPECT_EQ(result->installed, std::vector<std::string>{"find-skills"});
  EXPECT_EQ(read_text_file(global_ / "find-skills" / ".scope"), "tenant") << "a scope other than public marks tenant";
  EXPECT_FALSE(fs::exists(global_ / "dws"));
  EXPECT_EQ(link_requests(), (std::vector<std::string>{"/v1/skill-packages/2/download", "/v1/skill-packages/3/download"}))
      << "an invalid plugin id is refused before any request; trailing slashes of the base are dropped";
  // dws had an empty link and was not installed, so it must not be recorded; otherwise the next
  // run would take it for up to date.
  EXPECT_EQ(state_file()["globalSkills"]["installed"], json({{"find-skills", "1.0"}}));
}

TEST_F(GlobalSkillSync, RunEndingFailuresChangeNothingOnDisk) {
  // A successful run would remove this marked, unlisted folder, so its survival shows that
  // cleaning does not start before the state file has been parsed.
  installed_skill(global_, "legacy", "1");
  write_text_file(global_ / "legacy" / ".scope", "public");
  list(json::array({package(1, "dws", "1.0", "tenant")}));
  serve(1, "dws", "1.0");
  write_text_file(home_ / "global" / "state.json", "{not json");
  auto broken = sync();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "parse global state json");
  EXPECT_TRUE(fs::exists(global_ / "legacy"));
  EXPECT_FALSE(fs::exists(global_ / "dws"));
  EXPECT_EQ(read_text_file(home_ / "global" / "state.json"), "{not json");
  // The state is parsed before any package is handled, so a broken file costs no download request.
  EXPECT_TRUE(link_requests().empty());

  market_.set_listing_answer(500, "boom");
  // The state file is still broken here, yet the listing error is the one reported: the list is
  // fetched before the state is read.
  auto refused = sync();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "skill list status '" + server_.url("") + "/v1/skill-packages?page=1&size=100'");
  // One negative id fails the whole list; it is not treated as a single bad package to skip.
  market_.set_listing_answer(200, R"({"data":[{"id":-1,"plugin_id":"x","name":"x","version":"1","package_url":""}]})");
  auto negative = sync();
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().message().starts_with("parse skill list body '")) << negative.error().message();
}

}  // namespace
}  // namespace tarvo::plugin::skill
