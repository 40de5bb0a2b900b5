/*
 * Checks the expert team template catalog from JSON text to cached files. The first test feeds
 * text straight to the readers and fixes which input counts as absent, wrong or acceptable. The
 * second lays out a cache folder and lists it, which runs the same snapshot reader over files,
 * where a bad file costs a log entry and not the whole listing. The third covers the other
 * direction: the path chosen for a team and version, and the write that replaces the file there.
 * Folders must exist before that write.
 */
#include "server/catalogs/expert_team_templates/expert_team_catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/catalogs/expert_team_templates/expert_team_template.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Log target the capture listens to; messages sent under another one would not be counted.
constexpr const char* kTarget = "app_lib::server::expert_team_templates";

// Binary mode keeps the bytes exactly as given, which the invalid UTF-8 case needs. The temporary
// stream closes at the end of the statement, so the content is on disk before the listing reads
// it.
void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(ExpertTeamCatalog, RecordsReadStrictlyAndTheSnapshotIsWrittenWhole) {
  // Keys match by exact case: "TeamId" is skipped as unknown, just like "title", and does not
  // count as a duplicate of "teamId".
  auto minimal =
      catalogs::expert_team_templates::deserialize_ExpertTeamTemplateSnapshot(R"( {"teamId":"t","version":"1","TeamId":"x","title":"y"} )");
  ASSERT_TRUE(minimal) << minimal.error().message();
  // Absent fields are written out with their defaults, in a fixed order, and unknown input keys
  // are not carried over.
  EXPECT_EQ(
      to_json_text(catalogs::expert_team_templates::expert_team_template_to_json(*minimal)),
      R"({"teamId":"t","version":"1","facilitationStyle":"","displayI18n":null,"experts":[],"directorPromptI18n":null})");
  auto full = catalogs::expert_team_templates::deserialize_ExpertTeamTemplateSnapshot(
      R"({"displayI18n":null,"experts":[1,{"b":1,"a":2}],"directorPromptI18n":{"zh":"d"},"version":"2","teamId":"t"})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->experts.size(), 2u);
  EXPECT_EQ(full->director_prompt_i18n, (json{{"zh", "d"}}));
  // A record may also be an array read by position: team id, version, facilitation style. Fields
  // past the end take their defaults, but the first two are required, so ["t"] is refused below.
  auto as_array = catalogs::expert_team_templates::deserialize_ExpertTeamTemplateSnapshot(R"(["t","3","s"])");
  ASSERT_TRUE(as_array) << as_array.error().message();
  EXPECT_EQ(as_array->facilitation_style, "s");

  struct Bad {
    const char* text;
    const char* error_start;
  };
  // Defaults cover a missing field, not a null one: experts and facilitationStyle refuse null,
  // although displayI18n accepts it. The empty error_start matches whatever message trailing text
  // produces.
  const std::vector<Bad> snapshots = {
      {R"({"teamId":"t","version":"1","experts":null})", "invalid type: null"},
      {R"({"teamId":"t","version":"1","facilitationStyle":null})", "invalid type: null"},
      {R"({"teamId":"t"})", "missing field `version`"},
      {R"({"TeamId":"t","version":"1"})", "missing field `teamId`"},
      {R"({"teamId":"t","teamId":"u","version":"1"})", "duplicate field `teamId`"},
      {R"({"teamId":"t","version":"1"} x)", ""},
      {R"(["t"])", "invalid length 1, expected struct ExpertTeamTemplateSnapshot"},
  };
  for (const auto& b : snapshots) {
    auto read = catalogs::expert_team_templates::deserialize_ExpertTeamTemplateSnapshot(b.text);
    ASSERT_FALSE(read) << b.text;
    EXPECT_TRUE(read.error().message().starts_with(b.error_start))
        << b.text << ": " << read.error().message();
  }

  auto listing = catalogs::expert_team_templates::deserialize_DesktopResourceResponse(
      R"({"data":[{"resourceId":"r","version":"1","manifestUrl":"http://x/1","type":"t"}]})");
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_EQ(listing->data.size(), 1u);
  // The checksum may be absent and then reads as empty, whereas a missing manifestUrl is an error.
  EXPECT_EQ(listing->data[0].manifest_sha256, "");
  // One bad element fails the whole listing, as the stray 7 shows.
  for (const char* bad : {R"({"data":[{"resourceId":"r","version":"1"}]})", R"({"data":null})", R"({})",
                          R"({"data":[{"resourceId":"r","version":"1","manifestUrl":"u"},7]})"}) {
    EXPECT_FALSE(catalogs::expert_team_templates::deserialize_DesktopResourceResponse(bad)) << bad;
  }

  // A null manifest is a success holding no value, so callers have two layers to check: the read
  // itself, then whether there is a manifest.
  EXPECT_EQ(*catalogs::expert_team_templates::parse_template_package_manifest(nullptr), std::nullopt);
  auto manifest = catalogs::expert_team_templates::parse_template_package_manifest(
      json{{"template_id", "e"}, {"latest_version", "2"}, {"package_url", "u"}, {"package_sha256", "s"}});
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_EQ((*manifest)->package_size, 0);
  // The size may be negative but must be whole: -5 is kept, while 1.5 is refused.
  EXPECT_EQ((**catalogs::expert_team_templates::parse_template_package_manifest(json::array({"e", "2", "u", "s", -5}))).package_size, -5);
  EXPECT_FALSE(catalogs::expert_team_templates::parse_template_package_manifest(json::array({"e", "2", "u", "s", 1.5})));
}

TEST(ExpertTeamCatalog, ListsRealFoldersSortedAsBytesAndSkipsWhatDoesNotRead) {
  testing::TempDir tmp;
  const fs::path root = tmp.path() / "expert-team-templates-cache";
  EXPECT_TRUE(catalogs::expert_team_templates::list_expert_team_templates(root).empty()) << "no cache yet";
  // Capture starts before the files are written and listed, so the warnings from the listing fall
  // inside it.
  tarvo::testing::ProcessLog log(kTarget);

  // Names sort as bytes, not as numbers: "10.json" comes before "9.json" because "1" is below "9".
  write(root / "b" / "9.json", R"({"teamId":"b","version":"9"})");
  write(root / "b" / "10.json", R"({"teamId":"b","version":"10"})");
  // The extension must be exactly .json, so a leftover temporary and an upper-case .JSON are both
  // passed over.
  write(root / "b" / "11.json.tmp", R"({"teamId":"b","version":"11"})");
  write(root / "b" / "12.JSON", R"({"teamId":"b","version":"12"})");
  write(root / "a" / "x.json", R"({"teamId":"a","version":"1","experts":[{"name":"e"}]})");
  write(root / "a" / "no-team.json", R"({"version":"1"})");
  // A lone 0xE9 byte is not valid UTF-8, so this file fails while being read, whereas no-team.json
  // is read and then fails to parse. The two log messages below tell those stages apart.
  write(root / "a" / "latin1.json", "\xe9");
  // Snapshots count only inside a team folder, so one lying directly in the root is ignored, as is
  // a folder reached through a symbolic link.
  write(root / "loose.json", R"({"teamId":"loose","version":"1"})");
  write(tmp.path() / "elsewhere" / "1.json", R"({"teamId":"linked","version":"1"})");
  fs::create_directory_symlink(tmp.path() / "elsewhere", root / "link");

  std::vector<std::string> listed;
  for (const auto& s : catalogs::expert_team_templates::list_expert_team_templates(root)) listed.push_back(s.team_id + "@" + s.version);
  EXPECT_EQ(listed, (std::vector<std::string>{"a@1", "b@10", "b@9"}));
  EXPECT_EQ(
      log.messages_with("[expert_team_template_catalog] parsing " + (root / "a" / "no-team.json").string())
          .size(),
      1u);
  EXPECT_EQ(
      log.messages_with("[expert_team_template_catalog] reading " + (root / "a" / "latin1.json").string())
          .size(),
      1u);
}

TEST(ExpertTeamCatalog, CacheNamesAreSafeAndFilesAreReplacedThroughATemporary) {
  testing::TempDir tmp;
  const fs::path root = catalogs::expert_team_templates::expert_team_templates_cache_dir(tmp.path());
  EXPECT_EQ(root, tmp.path() / "expert-team-templates-cache");
  EXPECT_EQ(catalogs::expert_team_templates::expert_team_template_cache_path(root, "team-1", "1.2.0"), root / "team-1" / "1.2.0.json");
  // Each part must stay a single path component. The slashes become %2F, so the ".." cannot climb
  // out of the root, and "aux", a reserved device name on Windows, gets a leading underscore.
  EXPECT_EQ(catalogs::expert_team_templates::expert_team_template_cache_path(root, "a/../b", "aux"), root / "a%2F..%2Fb" / "_aux.json");
  const fs::path file = catalogs::expert_team_templates::expert_team_template_cache_path(root, "t", "1");
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(catalogs::expert_team_templates::write_expert_team_template_file(file, "{}"));
  // The second write goes to an existing file and must replace its content, leaving no temporary
  // behind.
  ASSERT_TRUE(catalogs::expert_team_templates::write_expert_team_template_file(file, "[1]"));
  EXPECT_EQ(testing::read_text_file(file), "[1]");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  EXPECT_FALSE(catalogs::expert_team_templates::write_expert_team_template_file(tmp.path() / "missing" / "1.json", "{}"))
      << "no folder is made";
}

}  // namespace
}  // namespace tarvo::server
