/*
 * Checks the clean-up that moves leftover items of the legacy root into an archive folder once the
 * claim in the state file is at least 24 hours old. Each clean-up test prepares the state file and
 * often some legacy items, calls cleanup_legacy_root and reads back files, record or log. The
 * result is an error, false when nothing was archived, or true when at least one item moved. The
 * claim time both gates the run and names the archive folder, and the legacyRootArchived record
 * stops later runs.
 */
#include "storage/migration_root_cleanup.h"

#include <cerrno>

#include <date/date.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "platform/files.h"
#include "storage/migration_state.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::storage {
namespace {

using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::hours;
using std::chrono::system_clock;

class RootCleanup : public tarvo::testing::FreshHomeTest {
 protected:
  // The replacement rename is set through a free function and would outlive the test, so it is
  // cleared here to give the next test the real rename.
  void TearDown() override {
    testing::set_root_cleanup_rename(nullptr);
    FreshHomeTest::TearDown();
  }
  fs::path state() const { return tarvo_home() / "global" / "state.json"; }
  // A claim made `age` ago (whole seconds); answers the claim time.
  UtcTime claim(system_clock::duration age) {
    // Cut to whole seconds so that the returned time equals what the state file holds, which lets
    // tests compare log text and archive names exactly.
    auto at = std::chrono::floor<std::chrono::seconds>(system_clock::now() - age);
    write_text_file(
        state(),
        json{{"migrations",
              {{"legacyRootClaim", {{"claimedAt", format_rfc3339(at)}, {"claimedBy", "t_12__u_345"}}}}}}
            .dump());
    return at;
  }
  static std::string archive_name(UtcTime at) {
    return ".archived-legacy-" + date::format("%Y%m%dT%H%M%SZ", std::chrono::floor<std::chrono::seconds>(at));
  }
  // Indexing a missing key of a non-const json value gives null, so a state without the record
  // answers null rather than throwing.
  json record() { return json::parse(read_text_file(state()))["migrations"]["legacyRootArchived"]; }
  tarvo::testing::ProcessLog log_{"app_lib::storage::"};
};

TEST_F(RootCleanup, ArchivesAfterTheGracePeriod) {
  auto at = claim(hours(25));
  write_text_file(tarvo_home() / "index.json", "i");
  write_text_file(tarvo_home() / "conversations" / "a" / "conv.json", "c");
  // Not one of the items the clean-up moves, so it has to stay in the root.
  write_text_file(tarvo_home() / "mcp_servers.json", "stays");
  auto r = cleanup_legacy_root(tarvo_home(), state());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  const fs::path archive = tarvo_home() / archive_name(at);
  EXPECT_EQ(read_text_file(archive / "index.json"), "i");
  EXPECT_EQ(read_text_file(archive / "conversations" / "a" / "conv.json"), "c");
  EXPECT_FALSE(fs::exists(tarvo_home() / "index.json"));
  EXPECT_TRUE(fs::exists(tarvo_home() / "mcp_servers.json"));
  json rec = record();
  EXPECT_EQ(rec["archiveDir"], archive_name(at));
  // The outer parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(rec["movedItems"], (json{"index.json", "conversations"}));
  EXPECT_TRUE(rec["archivedAt"].is_string());
  // The claim survives the clean-up, so a later user migration still finds the legacy root taken.
  EXPECT_TRUE(json::parse(read_text_file(state()))["migrations"].contains("legacyRootClaim"));

  // Done once: a later run touches nothing.
  write_text_file(tarvo_home() / "index.json", "new");
  auto again = cleanup_legacy_root(tarvo_home(), state());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(read_text_file(tarvo_home() / "index.json"), "new");
}

TEST_F(RootCleanup, WithinTheGracePeriodNothingMoves) {
  auto at = claim(hours(23));
  write_text_file(tarvo_home() / "index.json", "i");
  auto r = cleanup_legacy_root(tarvo_home(), state());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::exists(tarvo_home() / "index.json"));
  EXPECT_FALSE(record().is_object());
  auto lines = log_.messages_with("[root-cleanup] within 24h grace of claim at ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[root-cleanup] within 24h grace of claim at " + format_rfc3339(at) + " \xE2\x80\x94 skip");
  EXPECT_EQ(log_.records()[0].target, "app_lib::storage::migration_root_cleanup");

  // Exactly 24 hours later it goes ahead.
  auto r24 = cleanup_legacy_root(tarvo_home(), state(),
                                 system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
                                     (at + hours(24)).time_since_epoch())));
  ASSERT_TRUE(r24);
  EXPECT_TRUE(*r24);
}

TEST_F(RootCleanup, FutureClaimCountsAsWithinGrace) {
  // A negative age puts the claim two hours ahead of the clock. Its age is then below 24 hours, so
  // it is skipped like a recent claim.
  claim(-hours(2));
  auto r = cleanup_legacy_root(tarvo_home(), state());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(log_.messages_with("grace").size(), 1u);
}

// Having no claim at all is silent, while a claim without a readable time is logged. The second
// case has both a record and a bad claim and stays silent, so the record is looked at first, and
// its mere presence is enough even when its value is just 1.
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
    // The log collects across cases, so without this a warning from one case would be counted in
    // the next.
    log_.clear();
    write_text_file(state(), json{{"migrations", c.migrations}}.dump());
    auto r = cleanup_legacy_root(tarvo_home(), state());
    ASSERT_TRUE(r) << c.migrations;
    EXPECT_FALSE(*r);
    EXPECT_EQ(
        log_.messages_with("[root-cleanup] legacyRootClaim missing/unparseable claimedAt \xE2\x80\x94 skip")
            .size(),
        c.warns ? 1u : 0u)
        << c.migrations;
  }
}

TEST_F(RootCleanup, ReportsMovedAndSkippedItems) {
  claim(hours(30));
  write_text_file(tarvo_home() / "index.json", "i");
  write_text_file(tarvo_home() / "config.json", "{}");
  auto r = cleanup_legacy_root(tarvo_home(), state());
  ASSERT_TRUE(r && *r);
  auto archived = log_.messages_with("[root-cleanup] archived 2 item(s) -> ");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_NE(archived[0].find(": index.json, config.json"), std::string::npos) << archived[0];
  auto skipped = log_.messages_with("[root-cleanup] skipped: ");
  ASSERT_EQ(skipped.size(), 1u);
  // Pins the item list and its order: two items are present and the other thirteen are reported
  // absent. Adding an item to the clean-up changes this text.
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
  auto r = cleanup_legacy_root(tarvo_home(), state());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(log_.messages_with("nothing to archive (root already clean)").size(), 1u);
  // The record is written even with nothing moved, so later runs stop at it instead of looking
  // through the root again.
  EXPECT_EQ(record()["movedItems"], json::array());
}

// The claim's 05:04:05.250 at +02:00 is 03:04:05.250 in UTC; the fraction is dropped, which gives
// 20250102T030405Z.
TEST_F(RootCleanup, ArchiveNameIsTheClaimTimeInUtc) {
  write_text_file(
      state(),
      R"({"migrations":{"legacyRootClaim":{"claimedAt":"2025-01-02T05:04:05.250+02:00","claimedBy":"x"}}})");
  write_text_file(tarvo_home() / "slides.json", "s");
  auto r = cleanup_legacy_root(tarvo_home(), state());
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(fs::exists(tarvo_home() / ".archived-legacy-20250102T030405Z" / "slides.json"));
  EXPECT_EQ(record()["archiveDir"], ".archived-legacy-20250102T030405Z");
}

TEST_F(RootCleanup, FailedRenameIsSkippedAndLogged) {
  auto at = claim(hours(25));
  write_text_file(tarvo_home() / "conversations" / "a" / "conv.json", "c");
  // The archive already holds a non-empty folder of that name: the rename cannot replace it.
  write_text_file(tarvo_home() / archive_name(at) / "conversations" / "other" / "x", "x");
  write_text_file(tarvo_home() / "index.json", "i");
  // One failed item neither stops the others nor turns the result into an error: index.json still
  // moves, so the answer is true.
  auto r = cleanup_legacy_root(tarvo_home(), state());
  ASSERT_TRUE(r && *r);
  auto warns = log_.messages_with("[root-cleanup] rename failed for conversations: ");
  EXPECT_EQ(warns.size(), 1u);
  EXPECT_TRUE(fs::exists(tarvo_home() / "conversations" / "a" / "conv.json"));
  // The failed item shows up twice in the log, once in its own warning and once in the skipped
  // list with its reason.
  EXPECT_EQ(log_.messages_with("conversations (rename failed)").size(), 1u);
}

TEST_F(RootCleanup, CrossVolumeMovesFallBackToCopyAndDelete) {
  auto at = claim(hours(25));
  write_text_file(tarvo_home() / "index.json", "i");
  write_text_file(tarvo_home() / "shared" / "cognitive" / "n.md", "note");
  write_text_file(tarvo_home() / "audit" / "audit.jsonl", "a");
  // Blocks only audit: a file cannot be copied over a non-empty folder, so this one fallback fails
  // while index.json and shared go through.
  write_text_file(tarvo_home() / archive_name(at) / "audit" / "audit.jsonl" / "inner",
                  "a folder where the file copy goes");
  // EXDEV is what rename reports between two file systems. Returning it each time forces every
  // item through copy and delete without needing a second volume.
  testing::set_root_cleanup_rename(
      [](const fs::path&, const fs::path&) -> Status { return fail(platform::os_error(EXDEV)); });
  auto r = cleanup_legacy_root(tarvo_home(), state());
  ASSERT_TRUE(r && *r);
  const fs::path archive = tarvo_home() / archive_name(at);
  EXPECT_EQ(read_text_file(archive / "index.json"), "i");
  EXPECT_EQ(read_text_file(archive / "shared" / "cognitive" / "n.md"), "note");
  EXPECT_FALSE(fs::exists(tarvo_home() / "index.json"));
  EXPECT_FALSE(fs::exists(tarvo_home() / "shared"));
  EXPECT_TRUE(fs::exists(tarvo_home() / "audit" / "audit.jsonl")) << "a failed fallback keeps the source";
  auto warns = log_.messages_with("[root-cleanup] EXDEV copy fallback failed for audit: ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find(" (rename err: "), std::string::npos);
  // audit is left out of the record because it did not move.
  EXPECT_EQ(record()["movedItems"], (json{"index.json", "shared"}));
}

// Unlike copy_dir_skip_existing, this copy overwrites: dst/a changes from "old" to "new". The link
// is followed, so dst/l becomes a plain file with the target's content.
TEST_F(RootCleanup, CopyDirAllReplacesFilesAndCopiesLinksAsFiles) {
  write_text_file(root() / "src" / "a", "new");
  write_text_file(root() / "src" / "d" / "b", "b");
  write_text_file(root() / "target_of_link", "linked");
  fs::create_symlink(root() / "target_of_link", root() / "src" / "l");
  write_text_file(root() / "dst" / "a", "old");
  ASSERT_TRUE(copy_dir_all(root() / "src", root() / "dst"));
  EXPECT_EQ(read_text_file(root() / "dst" / "a"), "new");
  EXPECT_EQ(read_text_file(root() / "dst" / "d" / "b"), "b");
  // This is also false for a missing path; the content check that follows shows the file is there.
  EXPECT_FALSE(fs::is_symlink(root() / "dst" / "l"));
  EXPECT_EQ(read_text_file(root() / "dst" / "l"), "linked");
}

TEST_F(RootCleanup, UnreadableStateIsAnError) {
  // The byte 0xff never occurs in valid UTF-8, so the reader reports an error here instead of
  // falling back to an empty state.
  write_text_file(state(), "{\"migrations\":\"\xff\"}");
  EXPECT_FALSE(cleanup_legacy_root(tarvo_home(), state()));
}

}  // namespace
}  // namespace tarvo::storage
