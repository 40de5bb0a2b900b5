/*
 * Exercises the path from a skill folder to a downloadable zip: choosing the file name from id and
 * version, finding a free name in a folder, packing the files, and later recognising an exported
 * name. The name tests are tables of inputs with their expected results. The packing tests build
 * real folders in a temporary directory and read the archives back with the `zipinfo` command, so
 * that tool must be installed. Packing refuses a folder without SKILL.md, and a separate
 * validation step reports unsafe names.
 */
#include "web_api/skills/skill_export.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>

#include "storage/skill_archive.h"
#include "web_api/skill_program.h"

namespace tarvo::web_api::test {
namespace {

// The version is trimmed first, then characters that file systems reject become one underscore
// each: `" 1.2/3 "` gives `1.2_3`. Trailing dots are dropped, so `1.0.` gives `1.0`, and `...`,
// which would leave nothing, falls back to `_`. The id is never repaired: a slash or colon in it
// yields no name at all.
TEST_F(SkillExport, FileNamesCarryTheSanitisedTrimmedVersion) {
  struct Case {
    std::string id, version;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"demo", "0.1.0", "demo-v0.1.0.zip"},
      {"demo", " 1.2/3 ", "demo-v1.2_3.zip"},
      {"demo", "a<b>c:\"d\"|e?*", "demo-va_b_c__d__e__.zip"},
      {"demo", "1.0.", "demo-v1.0.zip"},
      {"demo", "...", "demo-v_.zip"},
      {"a/b", "1", std::nullopt},
      {"C:x", "1", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(skill_export_file_name(c.id, c.version), c.name) << c.id << " " << c.version;
}

// The numbered form is exactly one space and a run of digits in parentheses before the extension.
// Letter case counts, and text before or after the name spoils the match, so an export of another
// version or another skill is not accepted.
TEST_F(SkillExport, RevealAcceptsTheExactNameAndItsNumberedFormOnly) {
  struct Case {
    std::string name;
    bool matches;
  };
  const Case cases[] = {
      {"demo-v1.0.zip", true},     {"demo-v1.0 (1).zip", true},   {"demo-v1.0 (12345).zip", true},
      {"demo-v1.0 ().zip", false}, {"demo-v1.0 (1a).zip", false}, {"demo-v1.0 (-1).zip", false},
      {"demo-v1.0(1).zip", false}, {"demo-v1.0.ZIP", false},      {"demo-v1.0 (1).zip.zip", false},
      {"demo-v0.9.zip", false},    {"demo-v0.9 (1).zip", false},  {"xdemo-v1.0.zip", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(export_file_name_matches(c.name, "demo-v1.0.zip"), c.matches) << c.name;
}

TEST_F(SkillExport, DownloadsNamesCountUpFromOneAndLinksCountAsTaken) {
  tarvo::testing::TempDir dir;
  const fs::path d = dir.path();
  EXPECT_EQ(free_export_path(d, "demo-v1.zip"), d / "demo-v1.zip");
  write_text_file(d / "demo-v1.zip", "x");
  EXPECT_EQ(free_export_path(d, "demo-v1.zip"), d / "demo-v1 (1).zip");
  fs::create_symlink(d / "nowhere", d / "demo-v1 (1).zip");  // dangling, but the name is taken
  write_text_file(d / "demo-v1 (3).zip", "x");
  // Number 1 is held by the link and 3 by a file, so the search returns 2, the first gap, rather
  // than one more than the highest number.
  EXPECT_EQ(free_export_path(d, "demo-v1.zip"), d / "demo-v1 (2).zip");
  // Takes each number still free up to 9999; 3 exists already. The next request then finds no
  // numbered name left.
  for (int n = 2; n <= 9999; ++n)
    if (n != 3) write_text_file(d / ("demo-v1 (" + std::to_string(n) + ").zip"), "");
  // With the numbers used up, the name gets a 36-character suffix after a hyphen instead: 8
  // characters for `demo-v1-`, 36 for the suffix and 4 for `.zip`.
  const std::string last = free_export_path(d, "demo-v1.zip").filename().string();
  EXPECT_TRUE(last.starts_with("demo-v1-") && last.ends_with(".zip") && last.size() == 8 + 36 + 4) << last;
}

TEST_F(SkillExport, ArchivesHoldOnlyTheSkillsFilesSortedAndDated1980) {
  tarvo::testing::TempDir dir;
  const fs::path skill = dir.path() / "demo";
  fs::create_directories(skill / "scripts");
  fs::create_directories(skill / ".git");
  fs::create_directories(skill / "__MACOSX");
  fs::create_directories(skill / "empty");
  write_text_file(skill / "SKILL.md", "---\nname: demo\ndescription: d\n---\nb\n");
  write_text_file(skill / "scripts" / "a.py", "print(1)\n");
  write_text_file(skill / ".git" / "config", "x");
  write_text_file(skill / ".DS_Store", "x");
  write_text_file(skill / ".scope", "tenant");
  write_text_file(skill / "__MACOSX" / "junk", "x");
  write_text_file(skill / ("a.py@conflict:csitem_" + std::string(24, 'A')), "x");
  // A link inside the folder is left out of the archive; it does not make packing fail.
  fs::create_symlink(skill / "scripts" / "a.py", skill / "link.py");
  const fs::path zip = dir.path() / "out" / "demo.zip";
  ASSERT_TRUE(storage::pack_skill_archive(skill, zip, "demo"));
  // The comparison is exact, so it proves the sorted order, the missing hidden and sync files, and
  // that the empty folder gets no entry of its own.
  EXPECT_EQ(command_output("zipinfo -1 '" + zip.string() + "'"), "demo/SKILL.md\ndemo/scripts/a.py\n");
  const std::string times = command_output("zipinfo -T '" + zip.string() + "'");
  // Both searches give the same position only when the first entry with this date is SKILL.md.
  // They would also agree if neither found anything, which the check after it rules out.
  EXPECT_EQ(times.find("19800101.000000 demo/SKILL.md"), times.find("19800101.000000")) << times;
  EXPECT_NE(times.find("19800101.000000 demo/scripts/a.py"), std::string::npos) << times;
  const std::string details = command_output("zipinfo -v '" + zip.string() + "'");
  const std::regex deflated("compression method: +deflated");
  // One match per packed file, so both entries are compressed and not merely stored.
  EXPECT_EQ(
      std::distance(std::sregex_iterator(details.begin(), details.end(), deflated), std::sregex_iterator()),
      2)
      << details;
}

TEST_F(SkillExport, UnsafeFoldersCannotBePacked) {
  tarvo::testing::TempDir dir;
  const fs::path skill = dir.path() / "demo";
  fs::create_directories(skill);
  auto none = storage::pack_skill_archive(skill, dir.path() / "a.zip", "demo");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "SKILL.md missing under " + skill.string());
  write_text_file(skill / "SKILL.md", "---\nname: demo\ndescription: d\n---\n");
  // `aux` is a reserved device name on Windows even with an extension, so such a file could not be
  // unpacked there.
  write_text_file(skill / "aux.txt", "x");
  auto unsafe = storage::validate_skill_archive_root(skill, "demo");
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(unsafe.error().message().starts_with("unsafe path component 'aux.txt' in aux.txt: "))
      << unsafe.error().message();
  // The folder still holds `aux.txt`, yet the answer is about the id: the id is checked before the
  // files are walked.
  EXPECT_EQ(storage::validate_skill_archive_root(skill, "").error().message(), "skill_id is empty");
}

TEST_F(SkillExport, CloudSyncCopiesAreRecognisedByTheirWholeSuffix) {
  const std::string id24(24, 'x');
  struct Case {
    std::string name;
    bool copy;
  };
  // A copy name needs some text before the `@`, one of the two known markers, and an id of exactly
  // 24 accepted characters that ends the name. With 23 or 25 characters, or a dot among them, the
  // file counts as an ordinary one.
  const Case cases[] = {
      {"a@conflict:csitem_" + id24, true},
      {"a@restored:csitem_" + id24, true},
      {"@conflict:csitem_" + id24, false},
      {"a@conflict:csitem_" + id24 + "x", false},
      {"a@conflict:csitem_" + id24.substr(1), false},
      {"a@conflict:csitem_" + std::string(23, 'x') + ".", false},
      {"a@other:csitem_" + id24, false},
  };
  for (const auto& c : cases) EXPECT_EQ(storage::is_cloud_sync_copy_name(c.name), c.copy) << c.name;
}

}  // namespace
}  // namespace tarvo::web_api::test
