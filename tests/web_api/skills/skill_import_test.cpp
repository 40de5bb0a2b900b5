/*
 * Drives the import of custom skills from a single markdown file, a zip package or a folder, and
 * checks both the outcome and what is left on disk. Most tests compare a listing of the skills
 * folder with an exact string, so a leftover staging folder or a half-finished copy fails them as
 * surely as a wrong result. Failures are values with a kind and a detail, and their JSON text is
 * what the web route hands to its caller. The last test group sends real requests, so it must sign
 * in first.
 */
#include "web_api/skills/skill_import.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/child_process.h"
#include "web_api/skill_program.h"

namespace tarvo::web_api::test {
namespace {

using Kind = SkillImportFailure::Kind;

// Every entry of the folder tree, "rel" or "rel/" for folders, sorted.
std::string tree(const fs::path& root) {
  std::vector<std::string> names;
  // A missing root gives the same empty result as an empty folder, so callers can compare with an
  // empty string without caring whether the folder was ever created.
  if (fs::exists(root))
    for (auto& e : fs::recursive_directory_iterator(root))
      names.push_back(e.path().lexically_relative(root).string() + (e.is_directory() ? "/" : ""));
  // Directory iteration has no fixed order, so exact comparisons need the sort. Each name is
  // followed by a space, including the last, which is why expected strings end in one.
  std::sort(names.begin(), names.end());
  std::string out;
  for (auto& n : names) out += n + " ";
  return out;
}

TEST_F(CustomSkillImport, FailuresHaveOneCompactJsonForm) {
  struct Case {
    SkillImportFailure failure;
    std::string json;
  };
  // For `alreadyExists` the three strings after the kind are the skill id, the installed version
  // and the incoming version. An unknown installed version is left out of the object, not written
  // as null. The comparison is on text, so field order matters too.
  const Case cases[] = {
      {{Kind::MissingSkillMd, "", {}, {}}, R"({"kind":"missingSkillMd"})"},
      {{Kind::ParseFailed, "bad \"yaml\"", {}, {}}, R"({"kind":"parseFailed","detail":"bad \"yaml\""})"},
      {{Kind::InvalidName, "_x", {}, {}}, R"({"kind":"invalidName","detail":"_x"})"},
      {{Kind::Io, "copy", {}, {}}, R"({"kind":"io","detail":"copy"})"},
      {{Kind::AlreadyExists, "x", "1.0.0", "1.1.0"},
       R"({"kind":"alreadyExists","detail":{"skillId":"x","existingVersion":"1.0.0","incomingVersion":"1.1.0"}})"},
      {{Kind::AlreadyExists, "x", {}, "2"},
       R"({"kind":"alreadyExists","detail":{"skillId":"x","incomingVersion":"2"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(skill_import_failure_json(c.failure), c.json);
  // The error message of the API is the JSON text itself, so a client has to parse the message a
  // second time to reach the kind.
  auto api = import_result_to_api(tl::unexpected(cases[0].failure));
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().http_status(), 422);
  EXPECT_EQ(api.error().message, R"({"kind":"missingSkillMd"})");
}

TEST_F(CustomSkillImport, BadPackagesAreRefusedBeforeAnythingIsInstalled) {
  installed("keep", "1.0.0");
  // Snapshot taken after `keep` is installed; comparing with it after each refusal shows that
  // nothing was added, changed in name or removed.
  const std::string before = tree(skills_);
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    Kind kind;
    std::string detail_start;
  };
  const Case cases[] = {
      {"SKILL.md two levels down",
       {{"a/b/SKILL.md", skill_md("deep")}},
       Kind::ParseFailed,
       "SKILL.md not found at root or one-level subdirectory"},
      {"a name beginning with _", {{"SKILL.md", skill_md("_name")}}, Kind::InvalidName, "_name"},
      {"no description",
       {{"SKILL.md", "---\nname: nodesc\n---\nb\n"}},
       Kind::ParseFailed,
       "Failed to parse SKILL.md YAML frontmatter: missing field `description`"},
      {"a traversal entry", {{"SKILL.md", skill_md("trav")}, {"../evil.txt", "x"}}, Kind::ParseFailed, ""},
      {"the installed skill again", {{"SKILL.md", skill_md("keep", " 1.1.0 ")}}, Kind::AlreadyExists, "keep"},
  };
  for (const auto& c : cases) {
    // The pointer difference is the index of the case, so the archives are named `p0.zip` to
    // `p4.zip` and no case reuses the file of another.
    auto outcome = import_zip(zip(std::string("p") + std::to_string(&c - cases) + ".zip", c.files));
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.what << ": " << skill_import_failure_json(outcome.error());
    EXPECT_TRUE(outcome.error().detail.starts_with(c.detail_start))
        << c.what << ": " << outcome.error().detail;
    EXPECT_EQ(tree(skills_), before) << c.what;
    // The traversal entry is named `../evil.txt`; this checks that the file was not written into
    // the temporary directory.
    EXPECT_FALSE(fs::exists(temp_.path() / "evil.txt"));
  }
  // The package states its version as `" 1.1.0 "`, and the failure reports `1.1.0`: the version is
  // trimmed before it is shown.
  auto again = import_zip(zip("again.zip", {{"SKILL.md", skill_md("keep", " 1.1.0 ")}}));
  EXPECT_EQ(
      skill_import_failure_json(again.error()),
      R"({"kind":"alreadyExists","detail":{"skillId":"keep","existingVersion":"1.0.0","incomingVersion":"1.1.0"}})");
}

TEST_F(CustomSkillImport, ForceReplacesTheWholeFolderAndLeavesNoStagingBehind) {
  installed("demo", "1.0.0");
  auto outcome = import_zip(
      zip("demo.zip", {{"demo/SKILL.md", skill_md("demo", "2.0.0")}, {"demo/new.txt", "n"}}), true);
  ASSERT_TRUE(outcome) << skill_import_failure_json(outcome.error());
  EXPECT_EQ(*outcome, (skills_ / "demo").string());
  // The installed folder held an `old-only.txt`, as the next test's listing shows. Its absence
  // here proves that the folder was replaced and not merged, and the exact listing leaves no room
  // for a staging folder beside it.
  EXPECT_EQ(tree(skills_), "demo/ demo/SKILL.md demo/new.txt ");
}

// Force must not cost the user the old skill: the new folder has to be copied completely before
// the installed one is given up, or the old one has to be put back when the copy fails.
TEST_F(CustomSkillImport, AForcedImportWhoseCopyFailsKeepsTheInstalledSkill) {
  installed("demo", "1.0.0");
  const fs::path source = temp_.path() / "src" / "demo";
  fs::create_directories(source);
  write_text_file(source / "SKILL.md", skill_md("demo", "2.0.0"));
  ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);  // no file copy can take a FIFO
  auto outcome = import_skill_folder(source, source.string(), skills_, true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, Kind::Io);
  EXPECT_TRUE(outcome.error().detail.starts_with("Failed to copy skill: ")) << outcome.error().detail;
  // The old file is still there and no partial copy of version 2.0.0 remains next to the skill.
  EXPECT_EQ(tree(skills_), "demo/ demo/SKILL.md demo/old-only.txt ");
  EXPECT_EQ(read_text_file(skills_ / "demo" / "SKILL.md"), skill_md("demo", "1.0.0"));
}

TEST_F(CustomSkillImport, SourcesAreChosenByWhatThePathIs) {
  // The extension is matched without regard to case. The folder name comes from the trimmed `name`
  // field, while the file itself is copied unchanged, spaces included.
  const fs::path md = temp_.path() / "Upper.MD";
  write_text_file(md, skill_md("  spaced  ", "3"));
  auto single = install_custom_skill(md.string(), temp_.path() / "home", skills_, false);
  ASSERT_TRUE(single) << skill_import_failure_json(single.error());
  EXPECT_EQ(*single, (skills_ / "spaced").string());
  EXPECT_EQ(read_text_file(skills_ / "spaced" / "SKILL.md"), skill_md("  spaced  ", "3"));

  // A regular file without an extension is read as a zip package, so the kind of source does not
  // depend on a `.zip` ending.
  const fs::path no_ext = temp_.path() / "package";
  std::ofstream(no_ext, std::ios::binary) << tarvo::test::make_zip({{"SKILL.md", skill_md("zipped")}});
  auto packaged = install_custom_skill(no_ext.string(), temp_.path() / "home", skills_, false);
  ASSERT_TRUE(packaged) << skill_import_failure_json(packaged.error());
  EXPECT_EQ(tree(temp_.path() / "home" / "tmp"), "") << "the work folder is removed";

  // For a folder source the skill id is the folder's own name: SKILL.md says `whatever`, but the
  // skill lands in `folder-skill`.
  const fs::path folder = temp_.path() / "folder-skill";
  fs::create_directories(folder / "scripts");
  write_text_file(folder / "SKILL.md", skill_md("whatever"));
  write_text_file(folder / "scripts" / "a.py", "print(1)");
  auto copied = install_custom_skill(folder.string(), temp_.path() / "home", skills_, false);
  ASSERT_TRUE(copied) << skill_import_failure_json(copied.error());
  EXPECT_EQ(tree(skills_ / "folder-skill"), "SKILL.md scripts/ scripts/a.py ");

  // The name rule applies to the folder name here, so `_under` is refused although the `name` in
  // its SKILL.md is acceptable.
  fs::create_directories(temp_.path() / "_under");
  write_text_file(temp_.path() / "_under" / "SKILL.md", skill_md("u"));
  EXPECT_EQ(
      skill_import_failure_json(
          install_custom_skill((temp_.path() / "_under").string(), temp_.path(), skills_, false).error()),
      R"({"kind":"invalidName","detail":"_under"})");
  fs::create_directories(temp_.path() / "empty");
  EXPECT_EQ(
      skill_import_failure_json(
          install_custom_skill((temp_.path() / "empty").string(), temp_.path(), skills_, false).error()),
      R"({"kind":"missingSkillMd"})");
  // A path that does not exist shares one message with anything else that is neither a file nor a
  // folder.
  const std::string missing = (temp_.path() / "nope").string();
  EXPECT_EQ(install_custom_skill(missing, temp_.path(), skills_, false).error().detail,
            "Source path '" + missing + "' is not a file or directory");
}

// A skill folder zipped with its links kept as links (`zip -r -y`), as a user packs one by hand.
class SkillArchiveLinks : public CustomSkillImport {
 protected:
  // Builds `src-<name>/demo` with a SKILL.md, a document and one link, then zips it. The target is
  // written into the link as given, so a relative one such as `docs` is resolved from inside
  // `demo`.
  fs::path linked_package(const std::string& name, const std::string& link, const std::string& target) {
    const fs::path folder = temp_.path() / ("src-" + name);
    fs::create_directories(folder / "demo" / "docs");
    write_text_file(folder / "demo" / "SKILL.md", skill_md("demo", "1.0.0"));
    write_text_file(folder / "demo" / "docs" / "guide.md", "guide");
    fs::create_symlink(target, folder / "demo" / link);
    const fs::path archive = temp_.path() / (name + ".zip");
    // Changing into the parent folder first makes the entry names start with `demo/`. Without
    // `-y`, zip would follow the link and store its target's content, and the archive would hold
    // no link to refuse.
    auto packed = tarvo::testing::run_child(
        "/bin/sh", {{"-c", "cd '" + folder.string() + "' && zip -q -r -y '" + archive.string() + "' demo"}});
    // An EXPECT, because the fatal ASSERT macros only work in functions that return void and this
    // one returns the archive path.
    EXPECT_EQ(packed.exit_code, std::optional<int>(0)) << packed.err;
    return archive;
  }
};

TEST_F(SkillArchiveLinks, AnArchiveHoldingALinkIsRefusedNamingTheEntryAndNothingIsInstalled) {
  sign_in();
  struct Case {
    const char* what;
    std::string link, target;
  };
  // One target lies inside the skill, one outside and one is a folder. All three are refused
  // alike, so the rule depends on the entry being a link and not on where it leads.
  const Case cases[] = {
      {"a link to a file of the skill", "alias.md", "SKILL.md"},
      {"a link out of the skill", "passwd", "/etc/passwd"},
      {"a link to a folder", "up", "docs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The link name also names the source folder and the archive, which keeps the cases apart and
    // gives the `src-passwd` folder used after the loop.
    const fs::path archive = linked_package(c.link, c.link, c.target);
    auto refused = send(net::HttpMethod::post, "/api/v1/skills/custom",
                        nlohmann::json{{"sourcePath", archive.string()}}.dump());
    ASSERT_EQ(refused.status(), 422) << refused.text();
    // Parsed twice: the outer body is an object whose `error` is a string, and that string is JSON
    // again.
    const auto failure = nlohmann::json::parse(nlohmann::json::parse(refused.text())["error"].get<std::string>());
    EXPECT_EQ(failure, (nlohmann::json{{"kind", "parseFailed"}, {"detail", "unsafe zip entry symlink: demo/" + c.link}}));
    EXPECT_FALSE(fs::exists(user_skills_ / "demo"));
    EXPECT_EQ(tree(data_ / "tmp"), "");
  }
  // The same folder without its link installs.
  const fs::path plain = temp_.path() / "src-passwd";
  // Removing a symbolic link deletes the link only; `/etc/passwd` is not touched.
  fs::remove(plain / "demo" / "passwd");
  auto packed = tarvo::testing::run_child(
      "/bin/sh", {{"-c", "cd '" + plain.string() + "' && zip -q -r -y plain.zip demo"}});
  ASSERT_EQ(packed.exit_code, std::optional<int>(0)) << packed.err;
  // The counterpart of the refusals: with the link gone, the same content installs, so the link
  // alone was the reason for the 422.
  auto added = send(net::HttpMethod::post, "/api/v1/skills/custom",
                    nlohmann::json{{"sourcePath", (plain / "plain.zip").string()}}.dump());
  ASSERT_EQ(added.status(), 200) << added.text();
  EXPECT_EQ(tree(user_skills_ / "demo"), "SKILL.md docs/ docs/guide.md ");
}

}  // namespace
}  // namespace tarvo::web_api::test
