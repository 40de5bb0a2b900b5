#include "storage/migration_user_scope.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/migration_state.h"
#include "storage/storage_test_env.h"

namespace tarvo::storage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Migration : public test::StorageTest {
 protected:
  fs::path state() const { return home_ / "global" / "state.json"; }
  fs::path root(const std::string& name = "t_12__u_345") const { return home_ / "users" / name; }
  Status migrate(const std::string& name = "t_12__u_345") {
    return migrate_user_scope(home_, root(name), name, state());
  }
};

TEST_F(Migration, FreshHomeDoesNothing) {
  write(home_ / "mcp_servers.json", "{}");
  ASSERT_TRUE(migrate());
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(Migration, CopiesTheLegacyItemsAndClaimsLast) {
  write(home_ / "index.json", R"({"conversations":[]})");
  write(home_ / "conversations" / "a" / "conv.json", R"({"id":"a"})");
  write(home_ / "permissions.json", "{}");
  write(home_ / "schedules" / "s.json", "s");
  write(home_ / "unrelated.txt", "u");
  fs::create_directories(home_ / "global");
  ASSERT_TRUE(migrate());
  EXPECT_EQ(read(root() / "index.json"), R"({"conversations":[]})");
  EXPECT_EQ(read(root() / "conversations" / "a" / "conv.json"), R"({"id":"a"})");
  EXPECT_TRUE(fs::exists(root() / "permissions.json"));
  EXPECT_TRUE(fs::exists(root() / "schedules" / "s.json"));
  EXPECT_FALSE(fs::exists(root() / "unrelated.txt"));
  EXPECT_TRUE(fs::exists(home_ / "index.json")) << "the legacy items stay for the later clean-up";

  const std::string text = read(state());
  auto claim = json::parse(text)["migrations"]["legacyRootClaim"];
  EXPECT_EQ(claim["claimedBy"], "t_12__u_345");
  EXPECT_NE(claim["claimedAt"].get<std::string>().find("+00:00"), std::string::npos);
  EXPECT_LT(text.find("\"claimedAt\""), text.find("\"claimedBy\""));
}

TEST_F(Migration, LaterActivationsSkipOnceClaimed) {
  write(home_ / "conversations" / "a" / "conv.json", "1");
  ASSERT_TRUE(migrate("t_1__u_1"));
  EXPECT_FALSE(fs::exists(root("t_1__u_1") / "index.json"));  // absent in the legacy root
  EXPECT_TRUE(fs::exists(root("t_1__u_1") / "conversations" / "a" / "conv.json"));

  ASSERT_TRUE(migrate("t_2__u_2"));
  EXPECT_FALSE(fs::exists(root("t_2__u_2")));
  auto lines = messages_with("[migration:user-scope] legacy root already claimed by ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "[migration:user-scope] legacy root already claimed by t_1__u_1, skip auto migration for t_2__u_2");
  EXPECT_EQ(logs_[0].target, "app_lib::storage::migration_user_scope");

  logs_.clear();
  write(home_ / "conversations" / "b" / "conv.json", "2");
  ASSERT_TRUE(migrate("t_1__u_1"));
  EXPECT_TRUE(logs_.empty());
  EXPECT_FALSE(fs::exists(root("t_1__u_1") / "conversations" / "b")) << "claimed: no second copy";
}

TEST_F(Migration, ExistingTargetsAreNeverMerged) {
  write(home_ / "conversations" / "legacy" / "conv.json", "legacy");
  write(root() / "conversations" / "mine" / "conv.json", "mine");
  write(home_ / "index.json", "legacy index");
  write(root() / "index.json", "my index");
  ASSERT_TRUE(migrate());
  EXPECT_FALSE(fs::exists(root() / "conversations" / "legacy"));
  EXPECT_EQ(read(root() / "conversations" / "mine" / "conv.json"), "mine");
  EXPECT_EQ(read(root() / "index.json"), "my index");
}

TEST_F(Migration, SkillsSelection) {
  write(home_ / "index.json", "{}");
  write(home_ / "skills" / "_archive" / "SKILL.md", "a");
  write(home_ / "skills" / "_drafts" / "d" / "SKILL.md", "d");
  write(home_ / "skills" / "notes.md", "n");
  write(home_ / "skills" / "pdf" / "SKILL.md", "legacy pdf");
  write(home_ / "skills" / "docx" / "SKILL.md", "docx");
  write(root() / "skills" / "pdf" / "SKILL.md", "my pdf");
  ASSERT_TRUE(migrate());
  EXPECT_FALSE(fs::exists(root() / "skills" / "_archive"));
  EXPECT_TRUE(fs::exists(root() / "skills" / "_drafts" / "d" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(root() / "skills" / "notes.md"));
  EXPECT_EQ(read(root() / "skills" / "pdf" / "SKILL.md"), "my pdf");
  EXPECT_EQ(read(root() / "skills" / "docx" / "SKILL.md"), "docx");
}

TEST_F(Migration, CopyDirSkipExisting) {
  write(base_ / "src" / "a.txt", "new a");
  write(base_ / "src" / "sub" / "b.txt", "new b");
  write(base_ / "src" / "sub" / "c.txt", "new c");
  write(base_ / "outside" / "secret", "s");
  fs::create_directory_symlink(base_ / "outside", base_ / "src" / "link_dir");
  fs::create_symlink(base_ / "outside" / "secret", base_ / "src" / "link_file");
  write(base_ / "dst" / "sub" / "b.txt", "old b");
  ASSERT_TRUE(copy_dir_skip_existing(base_ / "src", base_ / "dst"));
  EXPECT_EQ(read(base_ / "dst" / "a.txt"), "new a");
  EXPECT_EQ(read(base_ / "dst" / "sub" / "b.txt"), "old b");
  EXPECT_EQ(read(base_ / "dst" / "sub" / "c.txt"), "new c");
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "dst" / "link_dir")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "dst" / "link_file")));
  EXPECT_FALSE(copy_dir_skip_existing(base_ / "missing", base_ / "dst2"));
}

TEST_F(Migration, FailedCopyWritesNoClaimAndTheRetryCompletes) {
  write(home_ / "index.json", "i");
  write(home_ / "audit" / "audit.jsonl", "line");
  // A pipe is not a file that can be copied: the copy of `audit` fails.
  ASSERT_EQ(::mkfifo((home_ / "audit" / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(migrate());
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_TRUE(fs::exists(root() / "index.json")) << "copies made so far stay";

  fs::remove(home_ / "audit" / "pipe");
  fs::remove_all(root() / "audit");
  write(home_ / "schedules" / "s.json", "s");
  ASSERT_TRUE(migrate());
  EXPECT_EQ(read(root() / "audit" / "audit.jsonl"), "line");
  EXPECT_EQ(read(root() / "schedules" / "s.json"), "s");
  EXPECT_EQ(json::parse(read(state()))["migrations"]["legacyRootClaim"]["claimedBy"], "t_12__u_345");
}

// A claim another account wrote while this copy ran is kept.
TEST_F(Migration, ConcurrentClaimOfAnotherAccountStands) {
  write(home_ / "index.json", "{}");
  write(home_ / "skills" / "zz" / "SKILL.md", "last item copied");
  fs::create_directories(home_ / "global");
  Status result;
  {
    auto guard = migration_state_lock().lock(kPoisonedLockText);
    ASSERT_TRUE(guard);
    std::thread t([&] { result = migrate("t_2__u_2"); });
    const fs::path last = root("t_2__u_2") / "skills" / "zz" / "SKILL.md";
    for (int i = 0; i < 2000 && !fs::exists(last); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(last));
    json other = {
        {"migrations",
         {{"legacyRootClaim", {{"claimedAt", "2025-01-01T00:00:00+00:00"}, {"claimedBy", "t_1__u_1"}}}}}};
    ASSERT_TRUE(write_migration_state(state(), other));
    { auto released = std::move(*guard); }
    t.join();
  }
  EXPECT_TRUE(result);
  EXPECT_EQ(json::parse(read(state()))["migrations"]["legacyRootClaim"]["claimedBy"], "t_1__u_1");
}

TEST_F(Migration, TurnStagesMove) {
  const fs::path legacy = home_ / "turn_stages";
  write(legacy / "a.json", "legacy a");
  write(legacy / "b.json", "legacy b");
  write(root() / "turn_stages" / "b.json", "mine b");
  ASSERT_TRUE(migrate_turn_stages(home_, root()));
  EXPECT_EQ(read(root() / "turn_stages" / "a.json"), "legacy a");
  EXPECT_EQ(read(root() / "turn_stages" / "b.json"), "mine b");
  EXPECT_FALSE(fs::exists(legacy)) << "an emptied legacy folder is removed";
  auto lines = messages_with("[migration:turn-stages] ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" -> "), std::string::npos);
  EXPECT_NE(lines[0].find("(moved=1, skipped=1)"), std::string::npos) << lines[0];

  logs_.clear();
  ASSERT_TRUE(migrate_turn_stages(home_, root()));  // nothing left: silent
  EXPECT_TRUE(logs_.empty());
}

TEST_F(Migration, TurnStagesKeepASubfolder) {
  const fs::path legacy = home_ / "turn_stages";
  write(legacy / "sub" / "x.json", "x");
  write(legacy / "c.json", "c");
  ASSERT_TRUE(migrate_turn_stages(home_, root()));
  EXPECT_TRUE(fs::exists(legacy / "sub" / "x.json"));
  EXPECT_FALSE(fs::exists(legacy / "c.json"));
  EXPECT_EQ(read(root() / "turn_stages" / "c.json"), "c");
}

}  // namespace
}  // namespace tarvo::storage
