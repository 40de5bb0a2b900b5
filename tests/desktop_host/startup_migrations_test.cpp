/*
 * Real folder trees in a temporary directory are run through the startup steps: deleting old
 * archives, copying legacy application data, copying legacy conversations and merging message
 * shards. Two kinds of record stop a step from repeating: a marker file for the application data,
 * and flags in state.json for the conversations and the shards. The tests check the files left
 * behind, then those records, and run some steps again to see that a finished one does nothing and
 * a failed one can complete.
 */
#include "desktop_host/startup_migrations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/migration_state.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/unprivileged_files.h"

namespace tarvo::desktop_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that can't be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds the folder name for a moment in UTC. 31 days before 2026-03-15 10:00 gives the prefix
// followed by 20260212T100000Z.
std::string archive_name(std::chrono::system_clock::time_point t) {
  // Fractions of a second are dropped first, since the name holds whole seconds; the day is then
  // split off, and the rest becomes the time of day.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02ld%02ld%02ldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()));
  return std::string(kArchivePrefix) + buf;
}

TEST(ArchivedLegacyRoots, DeletesAtThirtyDaysAndKeepsYoungerFutureAndBadNames) {
  tarvo::testing::TempDir dir;
  tarvo::testing::ProcessLog log{"app_lib::root_cleanup"};
  // A fixed clock makes the ages exact, so the limit can be tested to the second.
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 3 / 15)) + 10h;
  struct Row {
    std::string name;
    bool stays;
  };
  // An archive of exactly the maximum age goes, and one a second younger stays. A stamp in the
  // future stays too, as do names whose stamp does not parse: 20251301 has the shape of a date but
  // names month 13.
  const Row rows[] = {
      {archive_name(now - kArchiveMaxAge), false},
      {archive_name(now - 31 * 24h), false},
      {archive_name(now - kArchiveMaxAge + 1s), true},
      {archive_name(now - 29 * 24h), true},
      {archive_name(now + 24h), true},
      {".archived-legacy-2025", true},
      {".archived-legacy-20251301T000000Z", true},
      {".archived-legacy-", true},
      {"conversations", true},
  };
  // Each folder gets a file, so the cleanup has to remove folders that are not empty.
  for (const auto& r : rows) put(dir.path() / r.name / "f.txt", "x");
  ASSERT_TRUE(cleanup_archived_legacy_roots(dir.path(), now));
  for (const auto& r : rows) EXPECT_EQ(fs::exists(dir.path() / r.name), r.stays) << r.name;
  EXPECT_EQ(log.messages_with("unparseable archive dir name .archived-legacy-2025, skip").size(), 1u);
  // The log gives the age in days, one line for each of the two deleted archives.
  EXPECT_EQ(log.messages_with("(age=30d)").size(), 1u);
  EXPECT_EQ(log.messages_with("(age=31d)").size(), 1u);
}

TEST(ArchivedLegacyRoots, MissingDataHomeIsSuccessWithoutWarning) {
  tarvo::testing::TempDir dir;
  tarvo::testing::ProcessLog log{"app_lib::root_cleanup"};
  EXPECT_TRUE(cleanup_archived_legacy_roots(dir.path() / "absent"));
  EXPECT_TRUE(log.records().empty());
}

// Legacy files land under new names, such as custom_plugins under skills and master.key under
// crypto, and whatever home already holds is kept.
TEST(LegacyAppDataCopy, CopiesTheTableOnceWithoutOverwriting) {
  tarvo::testing::TempDir dir;
  const fs::path legacy = dir.path() / "com.tarvo.app";
  const fs::path home = dir.path() / "home";
  put(legacy / "custom_plugins" / "s1" / "SKILL.md", "legacy skill");
  put(legacy / "custom_plugins" / "s2" / "SKILL.md", "legacy s2");
  put(legacy / "config.json", "{\"legacy\":true}");
  put(legacy / "index.json", "[]");
  put(legacy / "master.key", "KEY-ONE");
  put(legacy / ".zuvon-key", "KEY-TWO");
  ::chmod((legacy / "master.key").c_str(), 0644);
  // A link inside a copied folder must not be carried over, although its target is an ordinary
  // file.
  fs::create_symlink(legacy / "config.json", legacy / "custom_plugins" / "s1" / "link.json");
  // These two exist before the copy and must win: config.json as a single file, and s2 as a file
  // inside a folder that is otherwise merged.
  put(home / "config.json", "{\"home\":true}");
  put(home / "skills" / "s2" / "SKILL.md", "home s2");

  ASSERT_TRUE(migrate_legacy_app_data(legacy, home));
  struct Row {
    const char* path;
    const char* content;
  };
  // Both legacy key files exist, and the content of master.key is the one that ends up in crypto.
  const Row rows[] = {
      {"skills/s1/SKILL.md", "legacy skill"}, {"skills/s2/SKILL.md", "home s2"},
      {"config.json", "{\"home\":true}"},     {"index.json", "[]"},
      {"crypto/master.key", "KEY-ONE"},       {".migrated", "1"},
  };
  for (const auto& r : rows) EXPECT_EQ(slurp(home / r.path), r.content) << r.path;
  // symlink_status looks at the link itself; plain exists would follow it and miss a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / "skills" / "s1" / "link.json")));
  // The legacy key was readable by everyone (0644), so the copy has to narrow it to 0600 and not
  // take over the source's mode.
  EXPECT_EQ(fs::status(home / "crypto" / "master.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The marker alone ends later runs: a new legacy file is not taken.
  put(legacy / "permissions.json", "{}");
  ASSERT_TRUE(migrate_legacy_app_data(legacy, home));
  EXPECT_FALSE(fs::exists(home / "permissions.json"));
}

TEST(LegacyAppDataCopy, NoLegacyFolderWritesTheMarkerOnly) {
  tarvo::testing::TempDir dir;
  tarvo::testing::ProcessLog log{"app_lib::migration"};
  // Neither folder exists at this point, so the home folder has to be created for the marker.
  ASSERT_TRUE(migrate_legacy_app_data(dir.path() / "none", dir.path() / "home"));
  EXPECT_EQ(slurp(dir.path() / "home" / ".migrated"), "1");
  EXPECT_TRUE(log.messages_with("[migration] done").empty());
}

// One unreadable file must make the whole step report failure. Since the marker alone ends later
// runs, writing it after a partial copy would leave the remaining files behind for good.
TEST(LegacyAppDataCopy, AFailedCopyLeavesTheMarkerUnwrittenAndARepeatCompletes) {
  tarvo::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path legacy = dir.path() / "legacy";
  const fs::path home = dir.path() / "home";
  put(legacy / "config.json", "c");
  put(legacy / "audit" / "a.log", "a");
  fs::create_directories(home);
  ::chmod(home.c_str(), 0777);  // the unprivileged copy may write here; only the source file is refused
  ::chmod((legacy / "audit" / "a.log").c_str(), 0);
  {
    // The inner block limits the reduced access to the first call; the checks and the repeat after
    // it run with the test's own rights.
    tarvo::testing::UnprivilegedFileAccess as_a_user(dir.path());  // root would read it anyway
    EXPECT_FALSE(migrate_legacy_app_data(legacy, home));
  }
  EXPECT_FALSE(fs::exists(home / ".migrated"));
  ::chmod((legacy / "audit" / "a.log").c_str(), 0644);
  // The repeat may find files from the first attempt already in place and must still succeed.
  ASSERT_TRUE(migrate_legacy_app_data(legacy, home));
  EXPECT_EQ(slurp(home / "config.json"), "c");
  EXPECT_EQ(slurp(home / "audit" / "a.log"), "a");
}

// Only real folders count as conversations: the loose file and the link to a folder elsewhere must
// not arrive in home.
TEST(StartupStateFlags, ConversationsCopiedOnceAndOtherMembersKept) {
  tarvo::testing::TempDir dir;
  const fs::path legacy = dir.path() / "legacy";
  const fs::path home = dir.path() / "home";
  put(legacy / "conversations" / "c1" / "conv.json", "legacy c1");
  put(legacy / "conversations" / "c2" / "conv.json", "legacy c2");
  put(legacy / "conversations" / "loose.txt", "file");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", legacy / "conversations" / "linked");
  put(home / "conversations" / "c2" / "conv.json", "home c2");
  struct StateRow {
    const char* before;
    bool runs;
  };
  // Only the boolean true marks the copy as done. The text "yes" does not, so that row runs the
  // copy and ends with the flag replaced by true.
  const StateRow states[] = {
      {R"({"other":1})", true},
      {R"({"migrations":{"legacyConversations":"yes","x":2}})", true},
      {R"({"migrations":{"legacyConversations":true}})", false},
  };
  for (const auto& s : states) {
    // Removing c1 and rewriting the state before each round makes the presence of c1 show whether
    // the copy ran. Home's own c2 stays throughout and must never be overwritten.
    fs::remove_all(home / "conversations" / "c1");
    put(home / "state.json", s.before);
    ASSERT_TRUE(migrate_legacy_conversations(legacy, home)) << s.before;
    EXPECT_EQ(fs::exists(home / "conversations" / "c1"), s.runs) << s.before;
    EXPECT_EQ(slurp(home / "conversations" / "c2" / "conv.json"), "home c2");
    EXPECT_FALSE(fs::exists(home / "conversations" / "loose.txt"));
    EXPECT_FALSE(fs::exists(home / "conversations" / "linked"));
    auto after = nlohmann::json::parse(slurp(home / "state.json"));
    const auto before = nlohmann::json::parse(s.before);
    EXPECT_EQ(after["migrations"]["legacyConversations"], true);
    if (before.contains("other")) {
      EXPECT_EQ(after["other"], 1);
    }
    // The contains checks have to come first: before is const, and operator[] on a const json
    // requires the key to exist.
    if (before.contains("migrations") && before["migrations"].contains("x")) {
      EXPECT_EQ(after["migrations"]["x"], 2);
    }
  }
}

// The merge replaces the numbered shard files with one messages.jsonl and records its own flag
// beside the one already in state.json.
TEST(StartupStateFlags, ShardsMergedAndFlagSetWithoutLosingOtherFlags) {
  tarvo::testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path conv = home / "conversations" / "c1";
  put(conv / "messages.1.jsonl", R"({"id":"m1","role":"user","content":"a","seq":1})"
                                 "\n");
  put(conv / "messages.2.jsonl", R"({"id":"m2","role":"user","content":"b","seq":2})"
                                 "\n");
  put(conv / "_current", "2:1");
  put(home / "state.json", R"({"migrations":{"legacyConversations":true}})");
  ASSERT_TRUE(migrate_message_shards(home));
  EXPECT_FALSE(fs::exists(conv / "messages.1.jsonl"));
  EXPECT_TRUE(fs::exists(conv / "messages.jsonl"));
  auto after = nlohmann::json::parse(slurp(home / "state.json"));
  EXPECT_EQ(after["migrations"]["messageShardsToSingleFile"], true);
  EXPECT_EQ(after["migrations"]["legacyConversations"], true);
}

TEST(StartupStateFlags, PoisonedLockFailsWithItsText) {
  tarvo::testing::TempDir dir;
  {
    // The guard lives in its own block, so the lock is poisoned but free again when the migration
    // asks for it.
    auto g = storage::migration_state_lock().lock();
    ASSERT_TRUE(g);
    g->poison();
  }
  auto r = migrate_message_shards(dir.path());
  // The lock is shared by the whole process, so the poison is cleared before the assertions. A
  // failing ASSERT returns at once and would otherwise leave the lock poisoned for the tests that
  // follow.
  auto recovered = storage::migration_state_lock().lock_recover();
  recovered.guard.clear_poison();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), storage::kPoisonedLockText);
}

}  // namespace
}  // namespace tarvo::desktop_host
