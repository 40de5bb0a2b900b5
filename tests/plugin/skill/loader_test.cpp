/*
 * Each test writes real skill folders into a temporary directory, runs scan_skill_dir over an
 * ordered list of roots, each with its scope, and compares the resulting index with exact expected
 * values. The order of the roots matters, because a folder reachable from two of them is credited
 * to the one listed first. What a scan rejects is checked through captured log messages, so the
 * wording of those messages is part of what the tests pin down. Parsed files are kept between
 * scans, which is why some tests scan the same folder repeatedly and one empties the cache first.
 */
#include "plugin/skill/loader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/skill/skill_tree.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::plugin::skill {
namespace {

namespace fs = std::filesystem;
using skill::testing::make_skill;
using tarvo::testing::ProcessLog;
using tarvo::testing::TempDir;
using tarvo::testing::write_text_file;

// Sorting makes the comparison independent of the index's own iteration order. The sort is by
// bytes, so expected lists must put capitals first: "My Skill" comes before "find-skills".
std::vector<std::string> names_of(const SkillIndex& index) {
  std::vector<std::string> names;
  for (const auto& [id, s] : index) names.push_back(s.name);
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture for each test, so folders and captured messages do not carry
// over from one test to the next. Within a single test log_ keeps collecting until it is cleared.
class SkillLoader : public ::testing::Test {
 protected:
  // Links in the temporary path are resolved so that results can be compared with canonical ids.
  // The name is appended afterwards and not resolved, so a link created under that name stays
  // visible in the returned path.
  fs::path dir(const std::string& name) { return fs::weakly_canonical(temp_.path()) / name; }
  TempDir temp_;
  ProcessLog log_{std::string(kSkillLoaderTarget)};
};

// Of the five user folders only "My Skill" loads; a leading dot or underscore, a reserved device
// name and a trailing dot each rule a folder out. The global root keeps "find-skills" but not
// "pdf-tools", which does load from the tenant root. "Find-Skills" loads from neither root, so the
// spelling counts. The setup needs a case-sensitive file system to hold both spellings side by
// side.
TEST_F(SkillLoader, FolderNameRulesByScope) {
  for (auto name : {".hidden", "_notes", "CON", "My Skill", "trailing."}) make_skill(dir("user") / name);
  for (auto name : {"pdf-tools", "find-skills", "Find-Skills"}) make_skill(dir("global") / name);
  for (auto name : {"pdf-tools", "Find-Skills"}) make_skill(dir("tenant") / name);
  auto index = scan_skill_dir({{dir("user"), SkillScope::User},
                               {dir("global"), SkillScope::Global},
                               {dir("tenant"), SkillScope::Tenant}});
  ASSERT_TRUE(index) << index.error().full_text();
  EXPECT_EQ(names_of(*index), (std::vector<std::string>{"My Skill", "find-skills", "pdf-tools"}));
  // Comparing the whole list shows that exactly one folder is reported this way. The user folders
  // and the capitalised "Find-Skills" are dropped without this message.
  const std::string skipped =
      "skip non-required global skill 'pdf-tools' from " + (dir("global") / "pdf-tools").string();
  EXPECT_EQ(log_.messages_with("skip non-required"), std::vector<std::string>{skipped});
  // The index key is the canonical folder path as text, not the skill's name, so two roots can
  // each hold a skill of the same name.
  const auto& global = index->at((dir("global") / "find-skills").string());
  EXPECT_EQ(global.scope, SkillScope::Global);
  EXPECT_EQ(global.path, dir("global") / "find-skills");
  EXPECT_EQ(global.body, "Body\n");
}

// The marker is trimmed before it is compared, so "  tenant " and "tenant\n" both move a global
// skill to Tenant. The comparison is case-sensitive: "Tenant", like the unrelated word "public",
// leaves the scope at Global.
TEST_F(SkillLoader, ScopeMarkerOfGlobalSkills) {
  struct Case {
    std::string marker;
    SkillScope scope;
  };
  const Case cases[] = {{"tenant\n", SkillScope::Tenant},
                        {"  tenant ", SkillScope::Tenant},
                        {"Tenant", SkillScope::Global},
                        {"public", SkillScope::Global}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    // A new root for each case keeps the index at one skill, which the size check and the use of
    // begin() below depend on.
    TempDir root;
    make_skill(root.path() / "browser");
    write_text_file(root.path() / "browser" / ".scope", c.marker);
    auto index = scan_skill_dir({{root.path(), SkillScope::Global}});
    ASSERT_TRUE(index);
    ASSERT_EQ(index->size(), 1u);
    EXPECT_EQ(index->begin()->second.scope, c.scope);
  }
}

// The user root is listed first and reaches the folder through a link, while the agents root holds
// the real folder. Both resolve to the same id, so a single entry remains. It takes its scope from
// the earlier root.
TEST_F(SkillLoader, FolderReachedFromTwoRootsLoadsOnceFromTheEarlier) {
  const fs::path real = make_skill(dir("agents") / "shared");
  // Creating a link does not create its parent folder, so the user root has to exist first.
  fs::create_directories(dir("user"));
  fs::create_directory_symlink(real, dir("user") / "shared");
  auto index = scan_skill_dir({{dir("user"), SkillScope::User}, {dir("agents"), SkillScope::AgentGlobal}});
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 1u);
  const auto& skill = index->begin()->second;
  // The id is the resolved target, whereas path keeps the route through the link. Code that
  // compares skills must use the id.
  EXPECT_EQ(skill.id, real.string());
  EXPECT_EQ(skill.scope, SkillScope::User);
  EXPECT_EQ(skill.path, dir("user") / "shared");
  EXPECT_EQ(log_.messages_with("duplicate canonical"),
            std::vector<std::string>{"duplicate canonical skill path '" + real.string() +
                                     "' kept from User, ignored AgentGlobal"});
}

// An unusable folder or root costs only itself, and the other skills still load. Text that is not
// UTF-8 is treated differently: the scan returns an error and no index, even though "good" is
// still there.
TEST_F(SkillLoader, BadFolderSkipsOnlyItselfButNonUtf8FailsTheScan) {
  make_skill(dir("user") / "good");
  write_text_file(dir("user") / "open" / "SKILL.md", "---\nname: open\n");
  // A directory named SKILL.md and a folder without one are passed over and not reported as parse
  // failures. The log check below therefore expects one message, for "open".
  fs::create_directories(dir("user") / "folder-md" / "SKILL.md");
  fs::create_directories(dir("user") / "empty");
  write_text_file(dir("not-a-root"), "file");
  auto index = scan_skill_dir({{dir("user"), SkillScope::User},
                               {dir("missing"), SkillScope::Global},
                               {dir("not-a-root"), SkillScope::AgentGlobal}});
  ASSERT_TRUE(index);
  EXPECT_EQ(names_of(*index), std::vector<std::string>{"good"});
  EXPECT_EQ(log_.messages_with("Failed to parse skill"),
            std::vector<std::string>{"Failed to parse skill open at " +
                                     (dir("user") / "open" / "SKILL.md").string() +
                                     ": SKILL.md frontmatter is not closed with ---"});

  // The byte E9 followed by a newline is not a valid UTF-8 sequence, so this file cannot be
  // decoded at all, unlike "open", which decodes but has bad front matter.
  write_text_file(dir("user") / "latin1" / "SKILL.md", "---\nname: caf\xE9\ndescription: d\n---\n");
  auto broken = scan_skill_dir({{dir("user"), SkillScope::User}});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().full_text().find("UTF-8"), std::string::npos) << broken.error().full_text();
}

// Rescans keep what they parsed; a file changed since, even to the same size with its modification time
// put back, is read and parsed again, and a file that is no longer UTF-8 still fails the scan.
TEST_F(SkillLoader, RescanSeesEveryChangeOfAFile) {
  const fs::path file = dir("user") / "s" / "SKILL.md";
  // The descriptions "one", "two" and "new" have three letters each, so the files are equal in
  // size and a size comparison cannot tell them apart.
  auto text = [](const std::string& description) { return "---\nname: s\ndescription: " + description + "\n---\nbody\n"; };
  // Runs a full scan and folds its outcome into one string: the description, "none" for an empty
  // index, or "error: " with the full error text.
  auto description = [&]() -> std::string {
    auto index = scan_skill_dir({{dir("user"), SkillScope::User}});
    if (!index) return "error: " + index.error().full_text();
    return index->empty() ? "none" : index->begin()->second.frontmatter.description;
  };
  write_text_file(file, text("one"));
  // Modification time an hour back: as old as a file that sat there for long.
  auto backdate = [&] {
    // Moves both times back by 3600 seconds. A failed ASSERT in here leaves only the lambda, not
    // the test.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[0].tv_sec -= 3600;
    times[1].tv_sec -= 3600;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  backdate();
  ASSERT_EQ(description(), "one");
  // The second scan meets an unchanged file and must give the same answer as the first, whether it
  // parses again or uses what was kept.
  ASSERT_EQ(description(), "one");

  // These times are taken after backdating. Putting them back after the rewrite leaves size and
  // modification time identical to the file already scanned, so only the content differs.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  write_text_file(file, text("two"));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(description(), "two") << "same size, same modification time";

  // Writing the new file beside the old one and renaming it over puts a different file under the
  // same path. Both are in one folder, so the rename stays within one file system.
  const fs::path replacement = dir("user") / "s" / "next";
  write_text_file(replacement, text("new"));
  fs::rename(replacement, file);
  backdate();
  EXPECT_EQ(description(), "new") << "replaced by another file";

  // A good parse of this path was kept earlier. It must not hide the error now that the content
  // cannot be decoded.
  write_text_file(file, "---\nname: s\ndescription: caf\xE9\n---\nbody\n");
  backdate();
  EXPECT_NE(description().find("UTF-8"), std::string::npos);
}

// The cache keeps each text whole and its document without the body: a rescan of unchanged files (read
// again and compared with the kept text) must give back exactly what the first scan parsed.
TEST_F(SkillLoader, RescanGivesBackWhatTheFirstScanParsed) {
  // Each entry covers a parsing edge. "plain" has a quoted tool name with a space, giving the two
  // tools Read and "Bash git". "crlf" closes its front matter with a carriage return, and the
  // dashes at the end of its body line do not count as a delimiter. "bodyless" ends right after
  // the closing dashes, without a newline. "broken" lacks a description, so it is left out of
  // every scan.
  const std::pair<const char*, const char*> files[] = {
      {"plain", "---\nname: a\ndescription: first\nallowed-tools: Read \"Bash git\"\n---\nline one\nline two\n"},
      {"crlf", "---\nname: b\ndescription: second\nmetadata:\n  label: L\n---\r\nbody ---\n"},
      {"bodyless", "---\nname: c\ndescription: third\n---"},
      {"broken", "---\nname: d\n---\nno description\n"},
  };
  for (const auto& [folder, text] : files) write_text_file(dir("user") / folder / "SKILL.md", text);
  // Flattens the index into one string so that whole scans can be compared. The fields are folder
  // name, front matter name, description, label or "-", tools each followed by a comma, then body.
  // "bodyless" gives "bodyless|c|third|-||" because its tools and body are both empty.
  auto render = [&] {
    auto index = scan_skill_dir({{dir("user"), SkillScope::User}});
    if (!index) return "error: " + index.error().full_text();
    std::string out;
    for (const auto& [id, s] : *index) {
      out += s.name + "|" + s.frontmatter.name + "|" + s.frontmatter.description + "|" +
             s.frontmatter.metadata.label.value_or("-") + "|";
      for (const auto& tool : s.frontmatter.allowed_tools) out += tool + ",";
      out += "|" + s.body + "\n";
    }
    return out;
  };
  // Without this, the first render could already be using kept results, and there would be no
  // plain parse to compare the rescans with.
  clear_skill_parse_cache();
  const std::string first = render();
  EXPECT_NE(first.find("plain|a|first|-|Read,Bash git,|line one\nline two\n"), std::string::npos) << first;
  EXPECT_NE(first.find("crlf|b|second|L||body ---\n"), std::string::npos) << first;
  EXPECT_NE(first.find("bodyless|c|third|-||\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("broken"), std::string::npos) << first;
  EXPECT_EQ(render(), first) << "first rescan";
  // A second rescan catches a kept document that the first rescan changed while handing it out,
  // for example by moving something out of it.
  EXPECT_EQ(render(), first) << "second rescan";
}

// A front matter category wins unless it is blank, in which case the trimmed sidecar value is
// used. A non-empty displayI18n in the sidecar replaces the whole front matter map, so only
// "ja-JP" remains; an empty one changes nothing. Trailing text, both spellings of the key at once,
// or null make the sidecar be ignored as a whole with one warning: the category "x" is not taken
// over although it precedes the trailing text.
TEST_F(SkillLoader, SidecarMerge) {
  struct Case {
    std::string front_matter_extra, sidecar;
    std::optional<std::string> category;
    std::vector<std::string> locales;
    bool warned;
  };
  const std::string fm_texts = "metadata:\n  displayI18n:\n    zh-CN: {name: 甲}\n    en-US: {name: A}\n";
  const Case cases[] = {
      {"category: '  '\n", R"({"category":"  办公 "})", "办公", {}, false},
      {"category: Work\n", R"({"category":"办公"})", "Work", {}, false},
      {fm_texts, R"({"displayI18n":{"ja-JP":{"Name":"エー"}}})", std::nullopt, {"ja-JP"}, false},
      {fm_texts, R"({"displayI18n":{}})", std::nullopt, {"en-US", "zh-CN"}, false},
      {fm_texts, R"({"category":"x"} trailing)", std::nullopt, {"en-US", "zh-CN"}, true},
      {fm_texts, R"({"displayI18n":{},"display_i18n":{}})", std::nullopt, {"en-US", "zh-CN"}, true},
      {fm_texts, R"({"displayI18n":null})", std::nullopt, {"en-US", "zh-CN"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sidecar);
    TempDir root;
    // All cases share one log, so a warning left from an earlier case would be counted in the
    // next.
    log_.clear();
    make_skill(root.path() / "s", c.front_matter_extra);
    write_text_file(root.path() / "s" / ".zuvon-meta.json", c.sidecar);
    auto index = scan_skill_dir({{root.path(), SkillScope::User}});
    ASSERT_TRUE(index);
    ASSERT_EQ(index->size(), 1u);
    const auto& fm = index->begin()->second.frontmatter;
    EXPECT_EQ(fm.category, c.category);
    // The locales follow the map's own order. The front matter lists zh-CN first, yet en-US is
    // expected first.
    std::vector<std::string> locales;
    for (const auto& [k, v] : fm.metadata.display_i18n) locales.push_back(k);
    EXPECT_EQ(locales, c.locales);
    EXPECT_EQ(log_.messages_with("(ignoring sidecar)").size(), c.warned ? 1u : 0u);
  }
}

// The Windows form is computed from text alone, so it can be checked with paths that do not exist.
// It drops the long-path prefix, turns backslashes into slashes, raises the drive letter and
// removes a trailing slash. "D:/" becomes "D:", but a lone "/" stays.
TEST_F(SkillLoader, CanonicalIds) {
  struct Case {
    std::string resolved, id;
  };
  const Case windows[] = {
      {"\\\\?\\c:\\Users\\user1\\.vostrand\\skills\\pdf", "C:/Users/user1/.vostrand/skills/pdf"},
      {"c:\\skills\\x\\", "C:/skills/x"},
      {"\\\\?\\UNC\\server\\share\\x", "//server/share/x"},
      {"D:/", "D:"},
      {"/", "/"},
  };
  for (const auto& c : windows) EXPECT_EQ(canonical_skill_id_text_windows(c.resolved), c.id) << c.resolved;

  const fs::path real = make_skill(dir("skills") / "x");
  fs::create_directory_symlink(dir("skills"), dir("link"));
  // The path goes through a link and ends in a slash; neither may survive in the id.
  auto via_link = canonicalize_skill_dir(dir("link").string() + "/x/");
  ASSERT_TRUE(via_link);
  EXPECT_EQ(*via_link, real.string());

  // The three failures have separate messages: a folder without SKILL.md, a file where a folder is
  // expected, and a path that cannot be resolved.
  fs::create_directories(dir("skills") / "no-md");
  write_text_file(dir("file"), "x");
  EXPECT_EQ(canonicalize_skill_dir(dir("skills") / "no-md").error().message(),
            "skill directory is missing SKILL.md: " + (dir("skills") / "no-md").string());
  EXPECT_EQ(canonicalize_skill_dir(dir("file")).error().message(),
            "skill path is not a directory: " + dir("file").string());
  EXPECT_EQ(canonicalize_skill_dir(dir("gone")).error().message(),
            "resolve skill directory " + dir("gone").string());
}

}  // namespace
}  // namespace tarvo::plugin::skill
