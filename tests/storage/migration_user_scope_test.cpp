/*
 * Checks the copy of legacy root items into one account's folder under users, and the separate
 * move of turn stage files. migrate_user_scope copies first and writes its claim into the shared
 * state file last, so a claim stands for a finished copy and a failed run can simply be repeated.
 * Once a claim exists, later runs copy nothing, whichever account asks. Targets that already exist
 * win over legacy content throughout.
 */
#include "storage/migration_user_scope.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/migration_state.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::storage {
namespace {

using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

namespace fs = std::filesystem;
using nlohmann::json;

class Migration : public tarvo::testing::FreshHomeTest {
 protected:
  fs::path state() const { return tarvo_home() / "global" / "state.json"; }
  // Hides the base class's root(), which is why tests that need the plain test folder write
  // FreshHomeTest::root().
  fs::path root(const std::string& name = "t_12__u_345") const { return tarvo_home() / "users" / name; }
  // Every account name shares the one state file, so accounts compete for the same claim.
  Status migrate(const std::string& name = "t_12__u_345") {
    return migrate_user_scope(tarvo_home(), root(name), name, state());
  }
  tarvo::testing::ProcessLog log_{"app_lib::storage::"};
};

TEST_F(Migration, FreshHomeDoesNothing) {
  // Not a legacy item, so the home still counts as fresh: no claim is written and no account
  // folder appears.
  write_text_file(tarvo_home() / "mcp_servers.json", "{}");
  ASSERT_TRUE(migrate());
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(Migration, CopiesTheLegacyItemsAndClaimsLast) {
  write_text_file(tarvo_home() / "index.json", R"({"conversations":[]})");
  write_text_file(tarvo_home() / "conversations" / "a" / "conv.json", R"({"id":"a"})");
  write_text_file(tarvo_home() / "permissions.json", "{}");
  write_text_file(tarvo_home() / "schedules" / "s.json", "s");
  write_text_file(tarvo_home() / "unrelated.txt", "u");
  fs::create_directories(tarvo_home() / "global");
  ASSERT_TRUE(migrate());
  EXPECT_EQ(read_text_file(root() / "index.json"), R"({"conversations":[]})");
  EXPECT_EQ(read_text_file(root() / "conversations" / "a" / "conv.json"), R"({"id":"a"})");
  EXPECT_TRUE(fs::exists(root() / "permissions.json"));
  EXPECT_TRUE(fs::exists(root() / "schedules" / "s.json"));
  EXPECT_FALSE(fs::exists(root() / "unrelated.txt"));
  EXPECT_TRUE(fs::exists(tarvo_home() / "index.json")) << "the legacy items stay for the later clean-up";

  const std::string text = read_text_file(state());
  auto claim = json::parse(text)["migrations"]["legacyRootClaim"];
  EXPECT_EQ(claim["claimedBy"], "t_12__u_345");
  EXPECT_NE(claim["claimedAt"].get<std::string>().find("+00:00"), std::string::npos);
  // Compares positions in the raw text, because parsed json sorts its keys and would hide the
  // order in the file.
  EXPECT_LT(text.find("\"claimedAt\""), text.find("\"claimedBy\""));
}

TEST_F(Migration, LaterActivationsSkipOnceClaimed) {
  write_text_file(tarvo_home() / "conversations" / "a" / "conv.json", "1");
  ASSERT_TRUE(migrate("t_1__u_1"));
  EXPECT_FALSE(fs::exists(root("t_1__u_1") / "index.json"));  // absent in the legacy root
  EXPECT_TRUE(fs::exists(root("t_1__u_1") / "conversations" / "a" / "conv.json"));

  ASSERT_TRUE(migrate("t_2__u_2"));
  // The second account does not even get an empty folder.
  EXPECT_FALSE(fs::exists(root("t_2__u_2")));
  auto lines = log_.messages_with("[migration:user-scope] legacy root already claimed by ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "[migration:user-scope] legacy root already claimed by t_1__u_1, skip auto migration for t_2__u_2");
  EXPECT_EQ(log_.records()[0].target, "app_lib::storage::migration_user_scope");

  log_.clear();
  // Added after the claim, so a repeated copy for the same account would show up as an extra
  // folder.
  write_text_file(tarvo_home() / "conversations" / "b" / "conv.json", "2");
  ASSERT_TRUE(migrate("t_1__u_1"));
  // The skip is logged only when another account holds the claim; the owner's own later runs are
  // silent.
  EXPECT_TRUE(log_.records().empty());
  EXPECT_FALSE(fs::exists(root("t_1__u_1") / "conversations" / "b")) << "claimed: no second copy";
}

// The check is made on the whole top-level item: because conversations already exists in the
// account, the legacy conversation inside it is not added beside "mine".
TEST_F(Migration, ExistingTargetsAreNeverMerged) {
  write_text_file(tarvo_home() / "conversations" / "legacy" / "conv.json", "legacy");
  write_text_file(root() / "conversations" / "mine" / "conv.json", "mine");
  write_text_file(tarvo_home() / "index.json", "legacy index");
  write_text_file(root() / "index.json", "my index");
  ASSERT_TRUE(migrate());
  EXPECT_FALSE(fs::exists(root() / "conversations" / "legacy"));
  EXPECT_EQ(read_text_file(root() / "conversations" / "mine" / "conv.json"), "mine");
  EXPECT_EQ(read_text_file(root() / "index.json"), "my index");
}

// Skills are chosen one folder at a time, so an existing skills folder does not block the rest:
// pdf keeps the account's version while docx is added next to it. _archive and loose files such as
// notes.md are left behind, but _drafts is copied despite its underscore.
TEST_F(Migration, SkillsSelection) {
  write_text_file(tarvo_home() / "index.json", "{}");
  write_text_file(tarvo_home() / "skills" / "_archive" / "SKILL.md", "a");
  write_text_file(tarvo_home() / "skills" / "_drafts" / "d" / "SKILL.md", "d");
  write_text_file(tarvo_home() / "skills" / "notes.md", "n");
  write_text_file(tarvo_home() / "skills" / "pdf" / "SKILL.md", "legacy pdf");
  write_text_file(tarvo_home() / "skills" / "docx" / "SKILL.md", "docx");
  write_text_file(root() / "skills" / "pdf" / "SKILL.md", "my pdf");
  ASSERT_TRUE(migrate());
  EXPECT_FALSE(fs::exists(root() / "skills" / "_archive"));
  EXPECT_TRUE(fs::exists(root() / "skills" / "_drafts" / "d" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(root() / "skills" / "notes.md"));
  EXPECT_EQ(read_text_file(root() / "skills" / "pdf" / "SKILL.md"), "my pdf");
  EXPECT_EQ(read_text_file(root() / "skills" / "docx" / "SKILL.md"), "docx");
}

// Works file by file at every depth: dst/sub already exists with b.txt, which stays "old b", and
// c.txt is still added beside it. Links are neither followed nor recreated.
TEST_F(Migration, CopyDirSkipExisting) {
  write_text_file(FreshHomeTest::root() / "src" / "a.txt", "new a");
  write_text_file(FreshHomeTest::root() / "src" / "sub" / "b.txt", "new b");
  write_text_file(FreshHomeTest::root() / "src" / "sub" / "c.txt", "new c");
  write_text_file(FreshHomeTest::root() / "outside" / "secret", "s");
  fs::create_directory_symlink(FreshHomeTest::root() / "outside", FreshHomeTest::root() / "src" / "link_dir");
  fs::create_symlink(FreshHomeTest::root() / "outside" / "secret",
                     FreshHomeTest::root() / "src" / "link_file");
  write_text_file(FreshHomeTest::root() / "dst" / "sub" / "b.txt", "old b");
  ASSERT_TRUE(copy_dir_skip_existing(FreshHomeTest::root() / "src", FreshHomeTest::root() / "dst"));
  EXPECT_EQ(read_text_file(FreshHomeTest::root() / "dst" / "a.txt"), "new a");
  EXPECT_EQ(read_text_file(FreshHomeTest::root() / "dst" / "sub" / "b.txt"), "old b");
  EXPECT_EQ(read_text_file(FreshHomeTest::root() / "dst" / "sub" / "c.txt"), "new c");
  // symlink_status looks at the entry itself. A plain exists() follows links, so it would miss a
  // copied link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(FreshHomeTest::root() / "dst" / "link_dir")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(FreshHomeTest::root() / "dst" / "link_file")));
  // A missing source folder is an error, not an empty copy.
  EXPECT_FALSE(copy_dir_skip_existing(FreshHomeTest::root() / "missing", FreshHomeTest::root() / "dst2"));
}

TEST_F(Migration, FailedCopyWritesNoClaimAndTheRetryCompletes) {
  write_text_file(tarvo_home() / "index.json", "i");
  write_text_file(tarvo_home() / "audit" / "audit.jsonl", "line");
  // A pipe is not a file that can be copied: the copy of `audit` fails.
  ASSERT_EQ(::mkfifo((tarvo_home() / "audit" / "pipe").c_str(), 0600), 0);
  // index.json is copied before audit is reached, so it remains, while the missing state file
  // shows that the claim waits for the whole copy.
  EXPECT_FALSE(migrate());
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_TRUE(fs::exists(root() / "index.json")) << "copies made so far stay";

  fs::remove(tarvo_home() / "audit" / "pipe");
  // An existing target is not merged, so whatever the failed run left of audit is removed to let
  // the retry copy the folder afresh.
  fs::remove_all(root() / "audit");
  // Added between the runs: without a claim the retry goes through the whole list again and picks
  // this up too.
  write_text_file(tarvo_home() / "schedules" / "s.json", "s");
  ASSERT_TRUE(migrate());
  EXPECT_EQ(read_text_file(root() / "audit" / "audit.jsonl"), "line");
  EXPECT_EQ(read_text_file(root() / "schedules" / "s.json"), "s");
  EXPECT_EQ(json::parse(read_text_file(state()))["migrations"]["legacyRootClaim"]["claimedBy"],
            "t_12__u_345");
}

// A claim another account wrote while this copy ran is kept.
TEST_F(Migration, ConcurrentClaimOfAnotherAccountStands) {
  write_text_file(tarvo_home() / "index.json", "{}");
  write_text_file(tarvo_home() / "skills" / "zz" / "SKILL.md", "last item copied");
  fs::create_directories(tarvo_home() / "global");
  Status result;
  {
    // Holding the state lock lets the other thread do its copying but stops it before it can write
    // its claim.
    auto guard = migration_state_lock().lock(kPoisonedLockText);
    ASSERT_TRUE(guard);
    std::thread t([&] { result = migrate("t_2__u_2"); });
    // This skill is the last thing copied, so its presence means the thread has nothing left but
    // the claim.
    const fs::path last = root("t_2__u_2") / "skills" / "zz" / "SKILL.md";
    // The copy has no signal of its own; the claim below waits for the lock this test holds.
    const bool copied = test::wait_until([&] { return fs::exists(last); });
    // On a timeout the lock has to be given up before the join, since the thread may be waiting
    // for it. The join has to come before the ASSERT, because returning with a joinable
    // std::thread ends the program.
    if (!copied) {
      { auto released = std::move(*guard); }
      t.join();
    }
    ASSERT_TRUE(copied) << "the copy never reached its last item";
    ASSERT_TRUE(fs::exists(last));
    json other = {
        {"migrations",
         {{"legacyRootClaim", {{"claimedAt", "2025-01-01T00:00:00+00:00"}, {"claimedBy", "t_1__u_1"}}}}}};
    // Written while the lock is still held, so the thread finds this claim when it gets the lock.
    // Moving the guard into a short-lived local then releases it.
    ASSERT_TRUE(write_migration_state(state(), other));
    { auto released = std::move(*guard); }
    t.join();
  }
  // Losing the race is not an error; the copies are kept and only the claim is left to the other
  // account.
  EXPECT_TRUE(result);
  EXPECT_EQ(json::parse(read_text_file(state()))["migrations"]["legacyRootClaim"]["claimedBy"], "t_1__u_1");
}

// Both files leave the legacy folder, but only a.json arrives: the account's own b.json stays and
// the legacy one is dropped, hence moved=1 and skipped=1.
TEST_F(Migration, TurnStagesMove) {
  const fs::path legacy = tarvo_home() / "turn_stages";
  write_text_file(legacy / "a.json", "legacy a");
  write_text_file(legacy / "b.json", "legacy b");
  write_text_file(root() / "turn_stages" / "b.json", "mine b");
  ASSERT_TRUE(migrate_turn_stages(tarvo_home(), root()));
  EXPECT_EQ(read_text_file(root() / "turn_stages" / "a.json"), "legacy a");
  EXPECT_EQ(read_text_file(root() / "turn_stages" / "b.json"), "mine b");
  EXPECT_FALSE(fs::exists(legacy)) << "an emptied legacy folder is removed";
  auto lines = log_.messages_with("[migration:turn-stages] ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" -> "), std::string::npos);
  EXPECT_NE(lines[0].find("(moved=1, skipped=1)"), std::string::npos) << lines[0];

  log_.clear();
  ASSERT_TRUE(migrate_turn_stages(tarvo_home(), root()));  // nothing left: silent
  // The legacy folder is gone after the first run, so a repeated call succeeds without a log line.
  EXPECT_TRUE(log_.records().empty());
}

// Only files directly in the folder are moved. The subfolder stays where it was, so the legacy
// folder is not empty and is kept.
TEST_F(Migration, TurnStagesKeepASubfolder) {
  const fs::path legacy = tarvo_home() / "turn_stages";
  write_text_file(legacy / "sub" / "x.json", "x");
  write_text_file(legacy / "c.json", "c");
  ASSERT_TRUE(migrate_turn_stages(tarvo_home(), root()));
  EXPECT_TRUE(fs::exists(legacy / "sub" / "x.json"));
  EXPECT_FALSE(fs::exists(legacy / "c.json"));
  EXPECT_EQ(read_text_file(root() / "turn_stages" / "c.json"), "c");
}

}  // namespace
}  // namespace tarvo::storage
