// Temporaries of interrupted atomic writes are swept at start, only by their exact name, only when stale and
// only in the data home's own folders.
#include "storage/temp_sweep.h"

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "storage/fs_atomic.h"
#include "storage/tarvo_home.h"
#include "support/test_home.h"

namespace tarvo::storage {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::write_text_file;

constexpr const char* kHex = "0123456789abcdef0123456789abcdef";

class TempSweep : public tarvo::testing::FreshHomeTest {
 protected:
  fs::path put(const fs::path& path, std::chrono::seconds age) {
    write_text_file(path, "partial");
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  }
};

TEST_F(TempSweep, StaleTemporariesInOwnedFoldersGoAtStart) {
  const fs::path home = tarvo_home();
  const auto stale = std::chrono::minutes(5);
  // Appended in place: g++ 12's optimiser misreads `std::string(...) + "..."` as an overflow.
  std::string tmp = ".tmp.";
  tmp += kHex;
  const std::vector<fs::path> swept = {
      put(home / ("device_id" + tmp), stale),
      put(home / "global" / "auth" / ("active_account.json" + tmp), stale),
      put(home / "users" / "t_1__u_2" / ("scope.json" + tmp), stale),
      put(home / "users" / "t_1__u_2" / "cloud-storage" / "local-execution" / "skill" / ("x.local" + tmp),
          stale),
      put(home / "users" / "t_1__u_2" / "conversations" / "c1" / ("conv.json" + tmp), stale),
      put(home / "conversations" / "c2" / ("conv.json" + tmp), stale),
      // The employee and agenda stores write their records whole through "<name>.json.tmp".
      put(home / "employees" / "e1" / "employee.json.tmp", stale),
      put(home / "users" / "t_1__u_2" / "employees" / "e2" / "employee.json.tmp", stale),
      put(home / "users" / "t_1__u_2" / "employees" / "e2" / "template" / "template.json.tmp", stale),
      put(home / "agenda" / "items" / "item-1.json.tmp", stale),
      put(home / "users" / "t_1__u_2" / "agenda" / "items" / "item-2.json.tmp", stale),
  };
  const std::vector<fs::path> kept = {
      put(home / "global" / ("fresh.json" + tmp), std::chrono::seconds(5)),
      put(home / "global" / ("short.json.tmp." + std::string(kHex).substr(1)), stale),
      put(home / "global" / ("upper.json.tmp.0123456789ABCDEF0123456789ABCDEF"), stale),
      put(home / "global" / "plain.json.tmp", stale),
      put(home / "global" / "settings.json", stale),
      put(home / "defaultFolder" / ("report.md" + tmp), stale),                    // a user workspace
      put(home / "conversations" / "c2" / "uploads" / ("user.bin" + tmp), stale),  // user files
      put(root() / "elsewhere" / ("linked.json" + tmp), stale),
      put(home / "employees" / "e1" / "employee.json", stale),
      put(home / "employees" / "e3" / "employee.json.tmp", std::chrono::seconds(5)),  // a write under way
      put(home / "employees" / "e1" / "inbox.jsonl.tmp", stale),
      put(home / "agenda" / "items" / "item-1.json.bak", stale),
      put(home / "agenda" / "item-4.json.tmp", stale),  // not the items folder
  };
  fs::create_directories(home / "global");
  fs::create_symlink(root() / "elsewhere", home / "global" / "link");

  ASSERT_TRUE(ensure_data_home(home));
  for (const auto& path : swept) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// After a clean stop the conversation folders are left out; every other folder is swept as before.
TEST_F(TempSweep, ACleanStopLeavesTheConversationFoldersOut) {
  const fs::path home = tarvo_home();
  const auto stale = std::chrono::minutes(5);
  std::string tmp = ".tmp.";
  tmp += kHex;
  const fs::path in_conversation = put(home / "conversations" / "c1" / ("conv.json" + tmp), stale);
  const fs::path in_account = put(home / "users" / "t_1__u_2" / "conversations" / "c2" / "conv.json.tmp", stale);
  const fs::path in_global = put(home / "global" / ("settings.json" + tmp), stale);
  const fs::path in_employees = put(home / "employees" / "e1" / "employee.json.tmp", stale);
  EXPECT_EQ(sweep_atomic_temporaries(home, std::chrono::minutes(1), fs::file_time_type::clock::now(), false), 2u);
  EXPECT_TRUE(fs::exists(in_conversation));
  EXPECT_TRUE(fs::exists(in_account));
  EXPECT_FALSE(fs::exists(in_global));
  EXPECT_FALSE(fs::exists(in_employees));
  EXPECT_EQ(sweep_atomic_temporaries(home), 2u);
  EXPECT_FALSE(fs::exists(in_conversation));
  EXPECT_FALSE(fs::exists(in_account));
}

TEST_F(TempSweep, AWriteInProgressIsNeverTouched) {
  const fs::path target = tarvo_home() / "global" / "state.json";
  ASSERT_TRUE(write_atomic(target, "{}"));
  std::string young_name = "state.json.tmp.";
  young_name += kHex;
  const fs::path young = put(tarvo_home() / "global" / young_name, std::chrono::seconds(0));
  EXPECT_EQ(sweep_atomic_temporaries(tarvo_home()), 0u);
  EXPECT_TRUE(fs::exists(young));
  EXPECT_EQ(tarvo::testing::read_text_file(target), "{}");
  EXPECT_TRUE(is_atomic_temporary_name(young.filename().string()));
  std::string longer = ".tmp.";
  longer += kHex;
  longer += '0';
  EXPECT_FALSE(is_atomic_temporary_name(longer));
}

// A temporary too young to go is told with its write time, and removed later only when still as it was
// seen: one that a writer rewrote or replaced since, or that is gone, is left alone.
TEST_F(TempSweep, AYoungTemporaryIsToldAndGoesLaterOnlyWhenUnchanged) {
  const fs::path conversation = tarvo_home() / "conversations" / "c1";
  const fs::path unchanged = put(conversation / "conv.json.tmp", std::chrono::seconds(0));
  const fs::path rewritten = put(conversation / "pending.json.tmp", std::chrono::seconds(0));
  const fs::path gone = put(conversation / "file_index.json.tmp", std::chrono::seconds(0));
  const fs::path old = put(conversation / "index.json.tmp", std::chrono::minutes(5));
  std::vector<YoungTemporary> young;
  EXPECT_EQ(sweep_atomic_temporaries(tarvo_home(), std::chrono::minutes(1), fs::file_time_type::clock::now(), true,
                                     &young),
            1u);
  EXPECT_FALSE(fs::exists(old));
  ASSERT_EQ(young.size(), 3u);
  fs::last_write_time(rewritten, fs::last_write_time(rewritten) + std::chrono::seconds(1));
  fs::remove(gone);
  EXPECT_EQ(remove_unchanged_temporaries(young), 1u);
  EXPECT_FALSE(fs::exists(unchanged));
  EXPECT_TRUE(fs::exists(rewritten)) << "a writer used the name since";
}

// The fixed-name temporaries of the files written with a backup, left by a kill, go the same way; the same
// names elsewhere, and other ".tmp" names, stay.
class TempNames : public TempSweep {};

TEST_F(TempNames, FixedNameTemporariesOfBackedUpFilesAreSwept) {
  const fs::path home = tarvo_home();
  const auto stale = std::chrono::minutes(5);
  const fs::path account = home / "users" / "t_1__u_2";
  const std::vector<fs::path> swept = {
      put(home / "conversations" / "c1" / "conv.json.tmp", stale),
      put(home / "conversations" / "c1" / "pending.json.tmp", stale),
      put(account / "conversations" / "c2" / "conv.json.tmp", stale),
      put(account / "conversations" / "c2" / "pending.json.tmp", stale),
      put(account / "conversations" / "c2" / "file_index.json.tmp", stale),
      put(account / "index.json.tmp", stale),
      put(account / "config.json.tmp", stale),
      put(account / "personas" / "writer.json.tmp", stale),
  };
  const std::vector<fs::path> kept = {
      put(home / "conversations" / "c1" / "conv.json", stale),
      put(home / "conversations" / "c1" / "pending.json.bak", stale),
      put(home / "conversations" / "c3" / "pending.json.tmp", std::chrono::seconds(5)),  // a write under way
      put(home / "conversations" / "c1" / "notes.json.tmp", stale),
      put(home / "conversations" / "c1" / "uploads" / "conv.json.tmp", stale),  // user files
      put(home / "defaultFolder" / "pending.json.tmp", stale),                  // a user workspace
      put(home / "global" / "plain.json.tmp", stale),
  };
  EXPECT_EQ(sweep_atomic_temporaries(home), swept.size());
  for (const auto& path : swept) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// The files replaced whole through a fixed name of their own: the cloud login, a chat platform's pairings,
// the skill shares, the remembered permissions, the cloud sync's last failure; and beside the logs, outside
// the data home, the diagnostics upload's watermark.
TEST_F(TempNames, EveryWritersFixedNameTemporaryIsSwept) {
  const fs::path home = tarvo_home();
  const fs::path log_root = root() / "profile" / ".vostrand";
  const auto stale = std::chrono::minutes(5);
  const auto fresh = std::chrono::seconds(5);  // a write under way
  const fs::path account = home / "users" / "t_1__u_2";
  const std::vector<fs::path> swept = {
      put(home / "global" / "auth" / "cloud_auth.tmp", stale),
      put(account / "channels" / "telegram" / "pending-pairings.json.tmp", stale),
      put(home / "channels" / "telegram" / "pending-pairings.json.tmp", stale),
      put(account / "skill-share-history.json.tmp", stale),
      put(account / "permissions.json.tmp", stale),
      put(account / "cloud-storage" / "last-run-failure.json.tmp", stale),
  };
  const std::vector<fs::path> logs_swept = {
      put(log_root / ".diag-watermark.json.tmp", stale),
      put(log_root / "logs" / ".diag-watermark.json.tmp", stale),
  };
  const std::vector<fs::path> kept = {
      put(home / "global" / "auth" / "cloud_auth", stale),
      put(home / "global" / "auth" / "cloud_auth.tmp.partial", stale),
      put(home / "permissions.json.tmp", fresh),
      put(home / "defaultFolder" / "permissions.json.tmp", stale),  // a user workspace
      put(log_root / "logs" / "vostrand.2027-01-02", stale),
      put(log_root / "logs" / "old.tmp", stale),
  };
  const fs::path deeper = put(log_root / "logs" / "x" / ".diag-watermark.json.tmp", stale);
  EXPECT_EQ(sweep_atomic_temporaries(home), swept.size());
  EXPECT_EQ(sweep_log_temporaries(log_root), logs_swept.size());
  for (const auto& path : swept) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : logs_swept) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(deeper)) << "the sweep of the logs went below its two folders";
}

// Every folder the sweep knows, each with a stale temporary of an interrupted atomic write, at the data home
// and in an account folder: the turn stages' folder among them, which a kill during a run leaves behind.
class TempSweepTurnStages : public TempSweep {};

TEST_F(TempSweepTurnStages, EveryKnownFolderIsSweptAtStart) {
  const fs::path home = tarvo_home();
  const auto stale = std::chrono::minutes(5);
  std::string tmp = ".tmp.";
  tmp += kHex;
  struct Row {
    fs::path folder;  // below a store root, or below the data home for `home_only`
    std::string name;
    bool home_only;
  };
  const Row rows[] = {
      {"", "scope.json" + tmp, false},
      {"turn_stages", "run-1.json" + tmp, false},
      {"cloud-storage/local-execution", "x.local" + tmp, false},
      {"personas", "writer.json.tmp", false},
      {"employees/e1", "employee.json.tmp", false},
      {"agenda/items", "item-1.json.tmp", false},
      {"conversations/c1", "conv.json" + tmp, false},
      {"global/auth", "active_account.json" + tmp, true},
      {"crypto", "key" + tmp, true},
  };
  std::vector<fs::path> swept;
  for (const auto& r : rows) {
    swept.push_back(put(home / r.folder / r.name, stale));
    if (!r.home_only) swept.push_back(put(home / "users" / "t_1__u_2" / r.folder / r.name, stale));
  }
  const fs::path stages = home / "users" / "t_1__u_2" / "turn_stages";
  const std::vector<fs::path> kept = {
      put(stages / "run-1.json", stale),                             // the stages themselves
      put(stages / ("run-2.json" + tmp), std::chrono::seconds(5)),  // a write under way
      put(stages / "nested" / ("run-3.json" + tmp), stale),          // not a folder the stages use
      put(home / "users" / "t_1__u_2" / "screenshots" / ("shot.png" + tmp), stale),  // not a known folder
  };
  ASSERT_TRUE(ensure_data_home(home));
  for (const auto& path : swept) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// Every folder an atomic writer writes in is swept, whichever writer it is: the writers note their folders
// as they write, so a folder no list named (a channel's sessions, a project memory's entries, the sub-agent
// transcripts, the agents and skills) has its interrupted write's temporary removed at the next start.
using TempSweepEveryWriter = TempSweep;

TEST_F(TempSweepEveryWriter, ATemporaryInEachFolderAWriterUsedIsSwept) {
  const fs::path home = tarvo_home();
  register_data_home_dir(home);
  ASSERT_EQ(registered_data_home_dir(), home);
  const std::string account = "users/t_1__u_2/";
  const std::string folders[] = {
      account + "channels/telegram",
      account + "project_memories/p1/entries",
      account + "project_memories/p2/entries",
      "subagent_transcripts",
      account + "subagent_transcripts",
      account + "agents",
      "skills/s1",
      account + "skills",
      "global",
      account + "personas",
      "cloud-storage/x/y",
  };
  const auto stale = std::chrono::minutes(5);
  std::vector<fs::path> planted, kept;
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    // The writer's own write, done whole; then the temporary a write cut short would have left.
    ASSERT_TRUE(write_atomic(home / folder / "record.json", "{}"));
    planted.push_back(put(home / folder / (std::string("record.json.tmp.") + kHex), stale));
    kept.push_back(home / folder / "record.json");
    kept.push_back(put(home / folder / "notes.txt", stale));
  }
  // A write through the other writer notes its folder too.
  fs::create_directories(home / "api-data");
  ASSERT_TRUE(write_replacing(home / "api-data" / "state.json", home / "api-data" / "state.json.tmp", "{}"));
  planted.push_back(put(home / "api-data" / (std::string("other.json.tmp.") + kHex), stale));
  // No writer ever wrote in the default folder (the user's files), nor in a conversation's files.
  kept.push_back(put(home / "defaultFolder" / (std::string("mine.tmp.") + kHex), stale));
  ASSERT_TRUE(write_atomic(home / account / "conversations" / "c1" / "files" / "f.bin", "x"));
  kept.push_back(
      put(home / account / "conversations" / "c1" / "files" / (std::string("f.bin.tmp.") + kHex), stale));
  // A list line that points out of the data home, or through a link, is never followed.
  const fs::path outside = home.parent_path() / "outside-of-home";
  kept.push_back(put(outside / (std::string("x.tmp.") + kHex), stale));
  fs::create_directory_symlink(outside, home / "linked");
  {
    std::ofstream list(home / kWriterFoldersFile, std::ios::app);
    list << "../outside-of-home\n" << (home / "..").string() << "\nlinked\n";
  }

  // The next start's sweep, with nothing of this process remembered but the list on disk.
  EXPECT_EQ(sweep_atomic_temporaries(home), planted.size());
  for (const auto& p : planted) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  fs::remove_all(outside);
}

}  // namespace
}  // namespace tarvo::storage
