/*
 * Checks on the real file system that a private folder is new and has mode 0700, and that a folder
 * check rejects links, files and missing paths.
 */
#include "platform/private_folder.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::platform {
namespace {

namespace fs = std::filesystem;

using Platform = tarvo::testing::FreshHomeTest;

TEST_F(Platform, PrivateFoldersAreNewEachTimeAndOpenToThisUserOnly) {
  std::set<fs::path> made;
  for (int k = 0; k < 20; ++k) {
    auto folder = make_private_folder(root(), "scratch-");
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_EQ(folder->parent_path(), root());
    EXPECT_TRUE(folder->filename().string().starts_with("scratch-"));
    struct stat st {};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    // The mask drops the file type bits, so a directory's 040700 compares as 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The insert fails if an earlier round already returned this path.
    EXPECT_TRUE(made.insert(*folder).second) << *folder;
  }
  auto missing = make_private_folder(root() / "absent", "scratch-");
  EXPECT_FALSE(missing);
}

TEST_F(Platform, OwnFolderIsTheFolderItselfNeverALinkOrAFile) {
  fs::create_directory(root() / "folder");
  tarvo::testing::write_text_file(root() / "file", "x");
  // The target is a folder that passes by itself, so a check following the link would wrongly
  // accept it.
  fs::create_directory_symlink(root() / "folder", root() / "link");
  EXPECT_TRUE(is_own_folder(root() / "folder"));
  EXPECT_FALSE(is_own_folder(root() / "link"));
  EXPECT_FALSE(is_own_folder(root() / "file"));
  EXPECT_FALSE(is_own_folder(root() / "missing"));
}

}  // namespace
}  // namespace tarvo::platform
