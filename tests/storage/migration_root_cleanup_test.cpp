#include "storage/migration_root_cleanup.h"

#include <cerrno>

#include <date/date.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "storage/interim.h"
#include "storage/migration_state.h"
#include "storage/storage_test_env.h"

namespace tarvo::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::hours;
using std::chrono::system_clock;

class RootCleanup : public test::StorageTest {
 protected:
  void TearDown() override {
    testing::set_root_cleanup_rename(nullptr);
    StorageTest::TearDown();
  }
  fs::path state() const { return home_ / "global" / "state.json"; }
  // A claim made `age` ago (whole seconds); answers the claim time.
  interim::SysTime claim(system_clock::duration age) {
    auto at = std::chrono::floor<std::chrono::seconds>(system_clock::now() - age);
    write(
        state(),
        json{{"migrations",
              {{"legacyRootClaim", {{"claimedAt", interim::rfc3339_utc(at)}, {"claimedBy", "t_12__u_345"}}}}}}
            .dump());
    return at;
  }
  static std::string archive_name(interim::SysTime at) {
    return ".archived-legacy-" + date::format("%Y%m%dT%H%M%SZ", std::chrono::floor<std::chrono::seconds>(at));
  }
  json record() { return json::parse(read(state()))["migrations"]["legacyRootArchived"]; }
};

TEST_F(RootCleanup, ArchivesAfterTheGracePeriod) {
  auto at = claim(hours(25));
  write(home_ / "index.json", "i");
  write(home_ / "conversations" / "a" / "conv.json", "c");
  write(home_ / "mcp_servers.json", "stays");
  auto r = cleanup_legacy_root(home_, state());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  const fs::path archive = home_ / archive_name(at);
  EXPECT_EQ(read(archive / "index.json"), "i");
  EXPECT_EQ(read(archive / "conversations" / "a" / "conv.json"), "c");
  EXPECT_FALSE(fs::exists(home_ / "index.json"));
  EXPECT_TRUE(fs::exists(home_ / "mcp_servers.json"));
  json rec = record();
  EXPECT_EQ(rec["archiveDir"], archive_name(at));
  EXPECT_EQ(rec["movedItems"], (json{"index.json", "conversations"}));
  EXPECT_TRUE(rec["archivedAt"].is_string());
  EXPECT_TRUE(json::parse(read(state()))["migrations"].contains("legacyRootClaim"));

  // Done once: a later run touches nothing.
  write(home_ / "index.json", "new");
  auto again = cleanup_legacy_root(home_, state());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(read(home_ / "index.json"), "new");
}

TEST_F(RootCleanup, WithinTheGracePeriodNothingMoves) {
  auto at = claim(hours(23));
  write(home_ / "index.json", "i");
  auto r = cleanup_legacy_root(home_, state());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::exists(home_ / "index.json"));
  EXPECT_FALSE(record().is_object());
  auto lines = messages_with("[root-cleanup] within 24h grace of claim at ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[root-cleanup] within 24h grace of claim at " + interim::rfc3339_utc(at) + " \xE2\x80\x94 skip");
  EXPECT_EQ(logs_[0].target, "app_lib::storage::migration_root_cleanup");

  // Exactly 24 hours later it goes ahead.
  auto r24 = cleanup_legacy_root(home_, state(),
                                 system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
                                     (at + hours(24)).time_since_epoch())));
  ASSERT_TRUE(r24);
  EXPECT_TRUE(*r24);
}

TEST_F(RootCleanup, FutureClaimCountsAsWithinGrace) {
  claim(-hours(2));
  auto r = cleanup_legacy_root(home_, state());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(messages_with("grace").size(), 1u);
}

TEST_F(RootCleanup, UnusableClaims) {
  struct Case {
    json migrations;
    bool warns;
  };
  const Case cases[] = {
      {json::object(), false},
      {{{"legacyRootArchived", 1}, {"legacyRootClaim", {{"claimedAt", "x"}}}}, false},
      {{{"legacyRootClaim", {{"claimedAt", "yesterday"}, {"claimedBy", "t_1__u_1"}}}}, true},
      {{{"legacyRootClaim", {{"claimedBy", "t_1__u_1"}}}}, true},
      {{{"legacyRootClaim", {{"claimedAt", 5}}}}, true},
      {{{"legacyRootClaim", "text"}}, true},
  };
  for (const Case& c : cases) {
    logs_.clear();
    write(state(), json{{"migrations", c.migrations}}.dump());
    auto r = cleanup_legacy_root(home_, state());
    ASSERT_TRUE(r) << c.migrations;
    EXPECT_FALSE(*r);
    EXPECT_EQ(messages_with("[root-cleanup] legacyRootClaim missing/unparseable claimedAt \xE2\x80\x94 skip")
                  .size(),
              c.warns ? 1u : 0u)
        << c.migrations;
  }
}

TEST_F(RootCleanup, ReportsMovedAndSkippedItems) {
  claim(hours(30));
  write(home_ / "index.json", "i");
  write(home_ / "config.json", "{}");
  auto r = cleanup_legacy_root(home_, state());
  ASSERT_TRUE(r && *r);
  auto archived = messages_with("[root-cleanup] archived 2 item(s) -> ");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_NE(archived[0].find(": index.json, config.json"), std::string::npos) << archived[0];
  auto skipped = messages_with("[root-cleanup] skipped: ");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(
      skipped[0],
      "[root-cleanup] skipped: index.json.bak (absent), conversations (absent), audit (absent), api-data "
      "(absent), subagent_transcripts (absent), shared (absent), site-profiles (absent), screenshots "
      "(absent), conversations.db (absent), comp_fairness_slides.json (absent), hr_analysis_report.json "
      "(absent), report_sections.json (absent), slides.json (absent)");
  EXPECT_EQ(record()["movedItems"], (json{"index.json", "config.json"}));
}

TEST_F(RootCleanup, CleanRootStillWritesTheRecord) {
  claim(hours(48));
  auto r = cleanup_legacy_root(home_, state());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(messages_with("nothing to archive (root already clean)").size(), 1u);
  EXPECT_EQ(record()["movedItems"], json::array());
}

TEST_F(RootCleanup, ArchiveNameIsTheClaimTimeInUtc) {
  write(
      state(),
      R"({"migrations":{"legacyRootClaim":{"claimedAt":"2025-01-02T05:04:05.250+02:00","claimedBy":"x"}}})");
  write(home_ / "slides.json", "s");
  auto r = cleanup_legacy_root(home_, state());
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(fs::exists(home_ / ".archived-legacy-20250102T030405Z" / "slides.json"));
  EXPECT_EQ(record()["archiveDir"], ".archived-legacy-20250102T030405Z");
}

TEST_F(RootCleanup, FailedRenameIsSkippedAndLogged) {
  auto at = claim(hours(25));
  write(home_ / "conversations" / "a" / "conv.json", "c");
  // The archive already holds a non-empty folder of that name: the rename cannot replace it.
  write(home_ / archive_name(at) / "conversations" / "other" / "x", "x");
  write(home_ / "index.json", "i");
  auto r = cleanup_legacy_root(home_, state());
  ASSERT_TRUE(r && *r);
  auto warns = messages_with("[root-cleanup] rename failed for conversations: ");
  EXPECT_EQ(warns.size(), 1u);
  EXPECT_TRUE(fs::exists(home_ / "conversations" / "a" / "conv.json"));
  EXPECT_EQ(messages_with("conversations (rename failed)").size(), 1u);
}

TEST_F(RootCleanup, CrossVolumeMovesFallBackToCopyAndDelete) {
  auto at = claim(hours(25));
  write(home_ / "index.json", "i");
  write(home_ / "shared" / "cognitive" / "n.md", "note");
  write(home_ / "audit" / "audit.jsonl", "a");
  write(home_ / archive_name(at) / "audit" / "audit.jsonl" / "inner", "a folder where the file copy goes");
  testing::set_root_cleanup_rename(
      [](const fs::path&, const fs::path&) -> Status { return fail(platform::os_error(EXDEV)); });
  auto r = cleanup_legacy_root(home_, state());
  ASSERT_TRUE(r && *r);
  const fs::path archive = home_ / archive_name(at);
  EXPECT_EQ(read(archive / "index.json"), "i");
  EXPECT_EQ(read(archive / "shared" / "cognitive" / "n.md"), "note");
  EXPECT_FALSE(fs::exists(home_ / "index.json"));
  EXPECT_FALSE(fs::exists(home_ / "shared"));
  EXPECT_TRUE(fs::exists(home_ / "audit" / "audit.jsonl")) << "a failed fallback keeps the source";
  auto warns = messages_with("[root-cleanup] EXDEV copy fallback failed for audit: ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find(" (rename err: "), std::string::npos);
  EXPECT_EQ(record()["movedItems"], (json{"index.json", "shared"}));
}

TEST_F(RootCleanup, CopyDirAllReplacesFilesAndCopiesLinksAsFiles) {
  write(base_ / "src" / "a", "new");
  write(base_ / "src" / "d" / "b", "b");
  write(base_ / "target_of_link", "linked");
  fs::create_symlink(base_ / "target_of_link", base_ / "src" / "l");
  write(base_ / "dst" / "a", "old");
  ASSERT_TRUE(copy_dir_all(base_ / "src", base_ / "dst"));
  EXPECT_EQ(read(base_ / "dst" / "a"), "new");
  EXPECT_EQ(read(base_ / "dst" / "d" / "b"), "b");
  EXPECT_FALSE(fs::is_symlink(base_ / "dst" / "l"));
  EXPECT_EQ(read(base_ / "dst" / "l"), "linked");
}

TEST_F(RootCleanup, UnreadableStateIsAnError) {
  write(state(), "{\"migrations\":\"\xff\"}");
  EXPECT_FALSE(cleanup_legacy_root(home_, state()));
}

}  // namespace
}  // namespace tarvo::storage
