// The skill folder of an unpacked package: the folder itself or its first direct sub-folder with a regular
// SKILL.md, links followed, one level down only, nothing changed on disk.
#include "plugin/skill/skill_folder_locator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/test_home.h"

namespace tarvo::plugin::skill {
namespace {

namespace fs = std::filesystem;

// Every path under `dir`, so a test can tell that nothing was created, moved or removed.
std::vector<fs::path> tree(const fs::path& dir) {
  // The error_code forms keep a missing or unreadable folder from throwing; the walk just ends.
  // Directory links are listed but not entered, which is the iterator's default. Sorting is needed
  // because the listing order is unspecified and two trees are compared.
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// Each case builds a package folder, records its tree, locates the skill and compares the tree
// again. A SKILL.md at the top wins over one in a sub-folder. A directory of that name does not
// count, so the search moves on to "real", and a skill two levels down is not found.
TEST(SkillFolderLocator, FindsTheFolderOrItsFirstSkillSubfolder) {
  testing::TempDir temp;
  const fs::path root = temp.path();
  auto skill = [&](const fs::path& folder) { testing::write_text_file(folder / "SKILL.md", "---\nname: s\n---\n"); };
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    // "." stands for the folder itself, and text starting with "skill package" is an expected
    // error message. The loop tells them apart by that prefix, so no sub-folder in a case may be
    // named that way.
    std::string expected;  // relative to the case's folder, or the message
  } cases[] = {
      {"top and sub", [&](const fs::path& d) { skill(d); skill(d / "inner"); }, "."},
      {"sub only", [&](const fs::path& d) { testing::write_text_file(d / "readme.txt", "r"); skill(d / "demo"); },
       "demo"},
      {"SKILL.md is a folder", [&](const fs::path& d) { fs::create_directories(d / "SKILL.md"); skill(d / "real"); },
       "real"},
      {"two levels down", [&](const fs::path& d) { skill(d / "a" / "b"); },
       "skill package 'demo' missing SKILL.md after extraction"},
      {"empty", [&](const fs::path& d) { fs::create_directories(d); },
       "skill package 'demo' missing SKILL.md after extraction"},
      {"a link to SKILL.md", [&](const fs::path& d) {
         // The target is placed beside the package, not in it, so it can be reached only through
         // the link.
         skill(d.parent_path() / "elsewhere");
         fs::create_directories(d);
         fs::create_symlink(d.parent_path() / "elsewhere" / "SKILL.md", d / "SKILL.md");
       }, "."},
      {"a link to a skill folder", [&](const fs::path& d) {
         skill(d.parent_path() / "outside");
         fs::create_directories(d);
         fs::create_directory_symlink(d.parent_path() / "outside", d / "linked");
       }, "linked"},
      {"a dangling SKILL.md link", [&](const fs::path& d) {
         fs::create_directories(d);
         // The target is never created. Following the link finds no regular file, so the case ends
         // like an empty folder.
         fs::create_symlink(d / "gone.md", d / "SKILL.md");
       }, "skill package 'demo' missing SKILL.md after extraction"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own numbered parent, such as 0/pkg and 1/pkg, so the "elsewhere" and
    // "outside" folders next to one package cannot affect another.
    const fs::path dir = root / std::to_string(n++) / "pkg";
    c.make(dir);
    const auto before = tree(dir);
    auto found = locate_skill_root(dir, "demo");
    if (c.expected.starts_with("skill package")) {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().message(), c.expected) << c.name;
      EXPECT_TRUE(found.error().causes().empty()) << c.name;
    } else {
      ASSERT_TRUE(found) << c.name << ": " << found.error().message();
      // For a linked folder the path through the link is expected, not its target.
      EXPECT_EQ(*found, c.expected == "." ? dir : dir / c.expected) << c.name;
    }
    // Only paths are compared, so this notices entries added, moved or removed, but not changed
    // contents.
    EXPECT_EQ(tree(dir), before) << c.name << ": nothing changes on disk";
  }
}

// The locator does not sort, so the expected folder cannot be a fixed name. The test lists the
// same unchanged folder itself and takes the first directory, passing over file.txt if it comes
// earlier.
TEST(SkillFolderLocator, SeveralSkillSubfoldersGiveTheFirstInListingOrder) {
  testing::TempDir temp;
  for (const char* name : {"b", "a", "c"}) testing::write_text_file(temp.path() / name / "SKILL.md", "s");
  testing::write_text_file(temp.path() / "file.txt", "f");
  fs::path first;
  for (const auto& entry : fs::directory_iterator(temp.path()))
    if (entry.is_directory()) {
      first = entry.path();
      break;
    }
  auto found = locate_skill_md(temp.path());
  ASSERT_TRUE(found) << found.error().message();
  // The result has two layers: the outer one tells whether the listing worked, the inner one
  // whether a skill folder was found. Hence the double dereference below.
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, first);
  // Folder "a" holds a SKILL.md itself, yet nothing is found: locate_skill_md looks only at
  // sub-folders, and finding none is not an error. Accepting the folder itself is left to
  // locate_skill_root.
  auto none = locate_skill_md(temp.path() / "a");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Both functions fail with the same message, but only locate_skill_md keeps the file system's
// error as a cause. locate_skill_root passes on the message alone, so a caller who needs the
// reason has to use the former.
TEST(SkillFolderLocator, AFolderThatCannotBeListedIsNamedWithoutItsCause) {
  testing::TempDir temp;
  const fs::path missing = temp.path() / "missing";
  auto md = locate_skill_md(missing);
  ASSERT_FALSE(md);
  EXPECT_EQ(md.error().message(), "read prepared dir '" + missing.string() + "'");
  EXPECT_FALSE(md.error().causes().empty()) << "the file system's error is its cause";

  auto root = locate_skill_root(missing, "demo");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "read prepared dir '" + missing.string() + "'");
  EXPECT_TRUE(root.error().causes().empty()) << "only the outermost text";

  // A file where the folder is expected cannot be listed either.
  testing::write_text_file(temp.path() / "plain", "x");
  auto file = locate_skill_root(temp.path() / "plain", "demo");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "read prepared dir '" + (temp.path() / "plain").string() + "'");
}

}  // namespace
}  // namespace tarvo::plugin::skill
