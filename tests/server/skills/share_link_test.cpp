/*
 * Checks two steps of taking in a shared skill: finding the share id in pasted text and copying a
 * skill folder. Extraction runs through a table of bare ids and links. The copy test builds a
 * source tree with symlinks next to a destination that already has files, then looks at the
 * resulting tree and the captured warnings.
 */
#include "server/skills/share_link.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::server::skills {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::list_dir;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

TEST(SkillShareLink, ExtractsTheId) {
  // Ids of 16 and 128 characters are accepted, 15 and 129 are not, so these four values sit on
  // both sides of each length limit.
  const std::string id16 = "Ab3_-efghijklmno";  // 16 characters
  const std::string id128(128, 'x');
  const std::string id129(129, 'x');
  const std::string id15 = id16.substr(1);
  struct Case {
    std::string input;
    std::optional<std::string> id;
  };
  // In a query, a value ends at &, #, / or ?, and a key with an unusable value does not stop the
  // search: storage_id=short is passed over for sid. Other characters spoil the id instead of
  // ending it, so ".png" gives nothing. The last two rows are long enough and fail on their
  // non-ASCII character.
  const Case cases[] = {
      {"  " + id16 + "\t", id16},
      {id128, id128},
      {id129, std::nullopt},
      {id15, std::nullopt},
      {"https://x.test/s?storageId=" + id16 + "&a=1", id16},
      {"https://x.test/s?storageId=" + id16 + "#top", id16},
      {"https://x.test/s?storageId=" + id16 + "/more", id16},
      {"https://x.test/s?storageId=" + id16 + "?q", id16},
      {"x?storage_id=short&sid=" + id16, id16},
      {"x?mysid=" + id16, id16},  // a key also matches the end of a longer name
      {"x?storageId= " + id16 + " &b", id16},
      {"x?storageId=" + id129, std::nullopt},
      {"x?storageId=" + id16 + ".png", std::nullopt},
      {"https://x.test/share/" + id16 + "/?from=app#frag", id16},
      {"https://x.test/share/" + id16 + "///", id16},
      {"https://x.test/share/" + id16 + ".zip", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abcdéfghijklmnopq", std::nullopt},
      {"abcdefghijklmnop中", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_skill_share_id(c.input), c.id) << c.input;
  // Unlike extraction, this check does not trim: one trailing space is enough to fail.
  EXPECT_TRUE(is_skill_share_id(id16));
  EXPECT_FALSE(is_skill_share_id(id16 + " "));
}

TEST(SkillShareLink, CopySkipsLinksAndOverwrites) {
  tarvo::testing::TempDir temp;
  tarvo::testing::ProcessLog log{std::string(kSkillShareTarget)};
  const fs::path src = temp.path() / "src", dst = temp.path() / "out" / "dst";
  write_text_file(src / "SKILL.md", "new");
  write_text_file(src / "scripts" / "run.sh", "echo");
  write_text_file(temp.path() / "elsewhere" / "secret.txt", "secret");
  fs::create_symlink(temp.path() / "elsewhere" / "secret.txt", src / "file-link");
  fs::create_directory_symlink(temp.path() / "elsewhere", src / "scripts" / "dir-link");
  // An existing destination is merged into: SKILL.md is replaced, while keep.txt, which the source
  // lacks, survives.
  write_text_file(dst / "SKILL.md", "old");
  write_text_file(dst / "keep.txt", "kept");

  ASSERT_TRUE(copy_skill_dir_recursive(src, dst));
  EXPECT_EQ(list_dir(dst), (std::vector<std::string>{"SKILL.md", "keep.txt", "scripts"}));
  EXPECT_EQ(list_dir(dst / "scripts"), std::vector<std::string>{"run.sh"});
  EXPECT_EQ(read_text_file(dst / "SKILL.md"), "new");
  EXPECT_EQ(read_text_file(dst / "keep.txt"), "kept");
  auto warnings = log.messages_with("Skipping symlink during copy: ");
  // Directory iteration has no fixed order, so the warnings are sorted before comparing.
  std::sort(warnings.begin(), warnings.end());
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Skipping symlink during copy: " + (src / "file-link").string(),
                          "Skipping symlink during copy: " + (src / "scripts" / "dir-link").string()}));

  const fs::path fresh = temp.path() / "fresh";
  // The destination is created even when the source is missing, so its existence does not tell a
  // caller that the copy worked.
  EXPECT_FALSE(copy_skill_dir_recursive(temp.path() / "missing", fresh));
  EXPECT_TRUE(fs::is_directory(fresh));
}

}  // namespace
}  // namespace tarvo::server::skills
