// Merging an unlinked workspace into a folder: never overwriting, preserved-copy names, refusing links,
// and a second run that copies nothing.
#include "server/projects/unlinked_merge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "storage/text_io.h"
#include "support/test_home.h"

namespace tarvo::server::projects {
namespace {

namespace fs = std::filesystem;

using tarvo::testing::write_text_file;
// The placeholder makes an absent file differ from an empty one in a comparison.
std::string read(const fs::path& file) { return storage::read_file_bytes(file).value_or("<missing>"); }

// Lists files and folders by relative path. Directory iteration has no fixed order, so sorting is
// what makes two listings comparable. Contents are not part of the result.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Both folders exist and are empty when a test begins, so each test writes just the files its case
// needs.
class UnlinkedMerge : public ::testing::Test {
 protected:
  UnlinkedMerge() {
    fs::create_directories(src_);
    fs::create_directories(dst_);
  }
  // Plans and executes in one go, then hands back the plan so that tests can check its counts and
  // entries. An error from either step is returned to the caller.
  Result<UnlinkedMigrationPlan> run() {
    auto plan = plan_unlinked_migration(src_, dst_);
    if (!plan) return plan;
    if (auto done = execute_unlinked_migration(*plan); !done) return fail(done.error());
    return plan;
  }
  tarvo::testing::TempDir dir_;
  fs::path src_ = dir_.path() / "src";
  fs::path dst_ = dir_.path() / "dst";
};

TEST_F(UnlinkedMerge, PreservesClashesAndSecondRunCopiesNothing) {
  write_text_file(src_ / "notes.txt", "from project");
  write_text_file(src_ / "same.txt", "same");
  write_text_file(src_ / "new.md", "new");
  write_text_file(src_ / "archive.tar.gz", "src archive");
  // The destination has a file called data, so the folder cannot merge into it. The folder is
  // renamed as a whole, and a.txt and b.txt keep their names inside.
  write_text_file(src_ / "data" / "a.txt", "a");
  write_text_file(src_ / "data" / "b.txt", "b");
  fs::create_directories(src_ / "empty");
  write_text_file(dst_ / "notes.txt", "mine");
  write_text_file(dst_ / "same.txt", "same");
  write_text_file(dst_ / "archive.tar.gz", "dst archive");
  write_text_file(dst_ / "data", "a file where the project has a folder");
  auto first = run();
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(read(dst_ / "notes.txt"), "mine");
  EXPECT_EQ(read(dst_ / "notes（关联前保留）.txt"), "from project");
  // The label goes before the last extension only, so archive.tar.gz becomes archive.tar, the
  // label, then .gz.
  EXPECT_EQ(read(dst_ / "archive.tar（关联前保留）.gz"), "src archive");
  EXPECT_EQ(read(dst_ / "data（关联前保留）" / "a.txt"), "a");
  EXPECT_EQ(read(dst_ / "new.md"), "new");
  EXPECT_TRUE(fs::is_directory(dst_ / "empty"));
  // The six are notes, same, new, archive and the two files in data. The identical same.txt is
  // counted although it needs no copy, and the empty folder is not a file.
  EXPECT_EQ(first->merged_files(), 6u);
  EXPECT_EQ(first->preserved_conflicts(), 4u);  // notes, archive and both files of data
  // The merge copies and does not move, so the source remains complete.
  EXPECT_EQ(read(src_ / "notes.txt"), "from project");

  const auto before = tree(dst_);
  auto second = run();
  ASSERT_TRUE(second) << second.error().full_text();
  // The second plan finds the preserved copies with equal contents and settles on them instead of
  // choosing numbered names. The count stays 6 because it covers planned files, while the copy
  // flag tells which need work.
  EXPECT_EQ(second->merged_files(), 6u);
  EXPECT_TRUE(
      std::none_of(second->entries.begin(), second->entries.end(), [](const auto& e) { return e.copy; }));
  EXPECT_EQ(tree(dst_), before);
}

// Both taken names hold other contents than "third", so the search goes on to number 2. The first
// label has no number.
TEST_F(UnlinkedMerge, NumberedLabelWhenFirstPreservedNameIsTaken) {
  write_text_file(src_ / "notes.txt", "third");
  write_text_file(dst_ / "notes.txt", "one");
  write_text_file(dst_ / "notes（关联前保留）.txt", "two");
  ASSERT_TRUE(run());
  EXPECT_EQ(read(dst_ / "notes（关联前保留 2）.txt"), "third");
  // A leading dot does not begin an extension, so the label follows .env. In the next case the
  // last argument is true and a.b is not split at its dot.
  EXPECT_EQ(preserved_copy_path("/d/.env", 1, false).value(), fs::path("/d/.env（关联前保留）"));
  EXPECT_EQ(preserved_copy_path("/d/a.b", 3, true).value(), fs::path("/d/a.b（关联前保留 3）"));
}

TEST_F(UnlinkedMerge, LinkAnywhereRefusesBeforeAnyWrite) {
  write_text_file(src_ / "a.txt", "a");
  write_text_file(src_ / "deep" / "b.txt", "b");
  // The link lies one level down and points inside the source, and still the whole migration is
  // refused.
  fs::create_symlink(src_ / "a.txt", src_ / "deep" / "link");
  write_text_file(dst_ / "keep.txt", "k");
  const auto before = tree(dst_);
  // Planning alone finds the link, so nothing is copied, not even the ordinary a.txt.
  auto plan = plan_unlinked_migration(src_, dst_);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(),
            "未关联目录包含符号链接，未执行迁移: " + (src_ / "deep" / "link").string());
  EXPECT_EQ(tree(dst_), before);
}

TEST_F(UnlinkedMerge, ReadOnlySourceArrivesReadOnly) {
  write_text_file(src_ / "ro.txt", "r");
  ::chmod((src_ / "ro.txt").c_str(), 0444);
  ASSERT_TRUE(run());
  struct stat st {};
  ASSERT_EQ(::stat((dst_ / "ro.txt").c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type. The contents must arrive although
  // the finished file has no write permission.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(read(dst_ / "ro.txt"), "r");
}

TEST_F(UnlinkedMerge, FileAppearingBeforeCopyIsAnErrorNotAnOverwrite) {
  write_text_file(src_ / "a.txt", "project");
  // Planning and executing are called separately here, to let a file appear between them.
  auto plan = plan_unlinked_migration(src_, dst_);
  ASSERT_TRUE(plan);
  write_text_file(dst_ / "a.txt", "appeared meanwhile");
  // The plan saw a free name, but the copy must still fail if the name is taken by then, since the
  // plan can be out of date.
  EXPECT_FALSE(execute_unlinked_migration(*plan));
  EXPECT_EQ(read(dst_ / "a.txt"), "appeared meanwhile");
}

}  // namespace
}  // namespace tarvo::server::projects
