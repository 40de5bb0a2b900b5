// From cloud items to local files: item ids, copy kinds and folders, the safe join, memory item paths and
// project memory entry names, and the changed hunk of the line merge.
#include "server/projects/cloud_item_paths.h"

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "support/test_home.h"

namespace tarvo::server::projects {
namespace {

namespace fs = std::filesystem;

// 7 characters of prefix and 24 dashes make 31. Dashes are valid in an id, and they put the copy
// suffixes to a harder test: in "a.md-conflict-" plus this id, dashes stand on both sides of the
// marker and throughout the id's tail.
const std::string kId = "csitem_" + std::string(24, '-');

// Every item gets the same id, so a key that is to name its own item must contain kId.
server::cloud_sync::RemoteItem item(std::string category, std::string key, std::string copy_kind = "",
                                    bool conflict = false) {
  server::cloud_sync::RemoteItem out;
  out.id = kId;
  out.category = std::move(category);
  out.logical_key = std::move(key);
  out.copy_kind = std::move(copy_kind);
  out.is_conflict_copy = conflict;
  return out;
}

class CloudItemPath : public ::testing::Test {
 protected:
  tarvo::testing::TempDir dir_;
  // Only puts paths together; neither folder is created on disk.
  ProjectRoots roots() const { return {dir_.path() / "home", dir_.path() / "user"}; }
};

TEST_F(CloudItemPath, ItemIdsAndCopyKinds) {
  EXPECT_TRUE(is_cloud_item_id(kId));
  EXPECT_EQ(kId.size(), 31u);
  // One character short, one too long, the right length with a dot in it, and a wrong prefix.
  for (const std::string& bad : {"csitem_" + std::string(23, 'a'), "csitem_" + std::string(25, 'a'),
                                 "csitem_" + std::string(23, 'a') + ".", "xsitem_" + std::string(24, 'a')})
    EXPECT_FALSE(is_cloud_item_id(bad)) << bad;
  struct Row {
    std::string kind;
    bool flag, copy;
  };
  // The kind is compared exactly, so "Conflict" is no copy. The flag counts only when the kind is
  // empty: "restored" with the flag set is still no copy, because a kind that is present but
  // unknown decides the matter.
  const Row rows[] = {{"conflict", false, true},  {"", true, true},          {"restore", false, true},
                      {"Conflict", false, false}, {"restored", true, false}, {"", false, false}};
  for (const Row& row : rows)
    EXPECT_EQ(cloud_sync::is_conflict_or_restore_copy(item("memory", "k", row.kind, row.flag)), row.copy)
        << row.kind;
  // For memory the marker folder is found behind "project/" too. A key that ends right after the
  // id names no file and gives no kind, and an artifact gives none even with a complete marker
  // path.
  EXPECT_EQ(infer_copy_kind_from_key("memory", "project/.cloud-conflicts/" + kId + "/a.md"), "conflict");
  EXPECT_EQ(infer_copy_kind_from_key("skill", ".cloud-legacy-package-restored/" + kId + "/x"), "restore");
  EXPECT_FALSE(infer_copy_kind_from_key("skill", ".cloud-conflicts/" + kId + "/"));
  EXPECT_FALSE(infer_copy_kind_from_key("artifact", ".cloud-conflicts/" + kId + "/a"));
}

TEST_F(CloudItemPath, SafeJoinRows) {
  const fs::path root = dir_.path() / "root";
  struct Row {
    std::string relative;
    std::optional<fs::path> joined;
    std::string error;
  };
  // A leading "./" is refused, while a "." further in is dropped. Backslashes count as separators,
  // so "a\b" becomes two folders and "\a" is as absolute as "/a". Doubled and trailing slashes
  // disappear. The root does not exist yet at this point, so joining does not depend on it.
  const Row rows[] = {
      {"", std::nullopt, "云端相对路径不可为空"},
      {"a/../b", std::nullopt, "云端相对路径不安全"},
      {"./a", std::nullopt, "云端相对路径不安全"},
      {"C:x", std::nullopt, "云端相对路径不安全"},
      {"/a", std::nullopt, "云端相对路径不安全"},
      {"\\a", std::nullopt, "云端相对路径不安全"},
      {"a\\b", root / "a" / "b", ""},
      {"a/./b", root / "a" / "b", ""},
      {"a//b/", root / "a" / "b", ""},
  };
  for (const Row& row : rows) {
    auto joined = safe_join_cloud_path(root, row.relative);
    // Must hold before the branch below, which reads row.joined whenever the join succeeded.
    ASSERT_EQ(joined.has_value(), row.joined.has_value()) << row.relative;
    if (joined) {
      EXPECT_EQ(*joined, *row.joined);
    } else {
      EXPECT_EQ(joined.error().message(), row.error) << row.relative;
    }
  }
  fs::create_directories(root / "real");
  // Both links point to places inside the test's own folder, and the first one stays within the
  // root. They are refused for being links, not for where they lead.
  fs::create_directory_symlink(root / "real", root / "link");
  fs::create_directory_symlink(root, dir_.path() / "root-link");
  EXPECT_EQ(safe_join_cloud_path(root, "link/a").error().message(), "云端相对路径包含符号链接");
  EXPECT_EQ(safe_join_cloud_path(dir_.path() / "root-link", "a").error().message(),
            "云同步根目录不能是符号链接");
  // "real" exists but "x" and "y" do not: missing parts are accepted, since the target of a
  // download may still have to be created.
  EXPECT_EQ(safe_join_cloud_path(root, "real/x/y").value(), root / "real" / "x" / "y");
}

TEST_F(CloudItemPath, ProjectMemoryEntryNames) {
  // No project folder is set up under the roots, and p1 then lands under ".cloud-unlinked".
  const fs::path base = roots().user_root / "project_memories" / ".cloud-unlinked" / "p1";
  // The hash covers the full name with its extension and keeps the first 16 hex digits.
  const auto hash = [](const std::string& name) { return sha256_hex(name).substr(0, 16); };
  // A name that is already plain stays as it is. The space in "Plan 2024.md" becomes a dash, and
  // the hash then keeps it apart from other names that would turn into the same text. A stem with
  // nothing usable left is called "memory", a missing ".md" is added along with a hash, and a stem
  // of 181 characters is cut to 160 before its hash. Outer dashes are trimmed without adding one.
  const std::pair<std::string, std::string> rows[] = {
      {"Plan 2024.md", "entries/Plan-2024-" + hash("Plan 2024.md") + ".md"},
      {"plan_2024.md", "entries/plan_2024.md"},
      {"项目.md", "entries/memory-" + hash("项目.md") + ".md"},
      {"-a-.md", "entries/a.md"},
      {"notes", "entries/notes-" + hash("notes") + ".md"},
      {std::string(181, 'a') + ".md",
       "entries/" + std::string(160, 'a') + "-" + hash(std::string(181, 'a') + ".md") + ".md"},
  };
  for (const auto& [name, relative] : rows) {
    auto path = cloud_memory_item_path(roots(), "project-v2/p1/" + name);
    ASSERT_TRUE(path) << name << ": " << path.error().full_text();
    EXPECT_EQ(path->base, base);
    EXPECT_EQ(path->relative, relative) << name;
  }
  // An entry may not lie in a subfolder, the project id may not contain a dot, and a key that
  // stops at the project has its own message.
  const std::pair<std::string, std::string> failures[] = {
      {"project-v2/p1/a/b.md", "云端项目记忆路径不安全"},
      {"project-v2/p1", "云端项目记忆路径缺少项目标识"},
      {"project-v2/bad.id/a.md", "云端项目记忆路径不安全"},
      {"elsewhere/a.md", "云端记忆路径前缀无效"},
  };
  for (const auto& [key, message] : failures)
    EXPECT_EQ(cloud_memory_item_path(roots(), key).error().message(), message) << key;
  // Called directly, this function reports a bad prefix with a different text from the general one
  // in the last row above.
  EXPECT_EQ(project_memory_entry_path(roots(), "project-v").error().message(), "云端项目记忆路径前缀无效");
  // The "project" segment is taken out of the middle while the marker folder in front of it stays.
  auto restored = cloud_memory_item_path(roots(), ".cloud-restored/x/project/a.md");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->base, roots().user_root / "project_memories");
  EXPECT_EQ(restored->relative, ".cloud-restored/x/a.md");
  auto copy = cloud_memory_item_path(roots(), ".cloud-conflicts/" + kId + "/project-v2/p1/a.md");
  ASSERT_TRUE(copy);
  // The marker folder comes before "entries", so a copy does not land among the project's regular
  // entries.
  EXPECT_EQ(copy->relative, ".cloud-conflicts/" + kId + "/entries/a.md");
  auto cognitive = cloud_memory_item_path(roots(), "cognitive/n.md");
  ASSERT_TRUE(cognitive);
  EXPECT_EQ(cognitive->base, shared_cognitive_dir(roots().user_root));
}

TEST_F(CloudItemPath, CopyTargetsAndSkillPaths) {
  // The suffix with the id is cut from the end of the key and comes back as a folder in front. The
  // third key starts with "project/" instead of "project-v2/" and is returned unchanged.
  EXPECT_EQ(copy_target_for_kind(item("memory", "project-v2/p1/a.md-conflict-" + kId, "conflict")),
            ".cloud-conflicts/" + kId + "/project-v2/p1/a.md");
  EXPECT_EQ(copy_target_for_kind(item("memory", "project-v2/p1/a.md@restored:" + kId, "restore")),
            ".cloud-restored/" + kId + "/project-v2/p1/a.md");
  EXPECT_EQ(copy_target_for_kind(item("memory", "project/a.md-conflict-" + kId, "conflict")),
            "project/a.md-conflict-" + kId);

  // A package key of 100 bytes encodes to 134 characters: one piece of 120 and one of 14.
  auto package = skill_copy_relative_path(
      item("skill", std::string(100 - 10 - 31, 'k') + "-conflict-" + kId, "conflict"));
  // The key is 59 + 10 + 31 = 100 bytes. Four characters for every three bytes give 136, less two
  // of padding: 134.
  ASSERT_TRUE(package) << package.error().full_text();
  const std::string prefix = ".cloud-legacy-package-conflicts/" + kId + "/";
  ASSERT_TRUE(package->starts_with(prefix));
  ASSERT_TRUE(package->ends_with("/archive.zip"));
  // The 12 is the length of "/archive.zip".
  const std::string pieces = package->substr(prefix.size(), package->size() - prefix.size() - 12);
  ASSERT_EQ(pieces.size(), 134u + 1u);
  // This is the first slash, so the encoding put none of its own into the first piece; one there
  // would create an extra folder.
  EXPECT_EQ(pieces.find('/'), 120u);
  EXPECT_EQ(pieces.find('='), std::string::npos);

  struct Row {
    std::string key, kind;
    std::string result;  // "!" and the message for a failure
  };
  // A key with a slash is treated as a skill file and one without as a package, and each has its
  // own messages. A file marker followed by something that is not an item id makes the path
  // invalid instead of missing. A key already under ".cloud-conflicts/" passes through even though
  // "whatever" is no id, and an item without a copy kind keeps its key.
  const Row rows[] = {
      {"demo/SKILL.md@conflict:" + kId, "conflict", ".cloud-legacy-conflicts/" + kId + "/demo/SKILL.md"},
      {"demo/SKILL.md", "conflict", "!云端技能副本缺少受管路径"},
      {"demo/SKILL.md@conflict:123456789", "conflict", "!云端技能副本路径无效"},
      {"@restored:" + kId, "restore", "!云端技能包副本缺少受管路径"},
      {".cloud-conflicts/whatever/else", "conflict", ".cloud-conflicts/whatever/else"},
      {"pkg", "conflict", "!云端技能包副本缺少受管路径"},
      {"-conflict-" + kId, "conflict", "!云端技能包副本路径无效"},
      {"demo/SKILL.md", "", "demo/SKILL.md"},
  };
  for (const Row& row : rows) {
    auto path = skill_copy_relative_path(item("skill", row.key, row.kind));
    if (row.result.starts_with("!")) {
      ASSERT_FALSE(path) << row.key;
      EXPECT_EQ(path.error().message(), row.result.substr(1)) << row.key;
    } else {
      ASSERT_TRUE(path) << row.key << ": " << path.error().full_text();
      EXPECT_EQ(*path, row.result);
    }
  }
}

TEST_F(CloudItemPath, FileTargetsAndMalformedCopies) {
  EXPECT_EQ(file_item_target(roots(), item("artifact", "a/b.txt")).value(),
            roots().user_root / "downloads" / "a" / "b.txt");
  EXPECT_EQ(file_item_target(roots(), item("skill", "demo/SKILL.md")).value(),
            roots().user_root / "skills" / "demo" / "SKILL.md");
  // Without a slash the key means a whole package, which cannot be written as a single file.
  EXPECT_EQ(file_item_target(roots(), item("skill", "demo")).error().message(),
            "结构化云同步内容不能作为文件应用：skill");
  EXPECT_EQ(file_item_target(roots(), item("settings", "x")).error().message(),
            "结构化云同步内容不能作为文件应用：settings");
  EXPECT_EQ(file_item_target(roots(), item("memory", "project/k/entries/a.md")).value(),
            roots().user_root / "project_memories" / "k" / "entries" / "a.md");
  // The map keys are labels chosen for this test and differ from the items' logical keys, so the
  // result shows that the map key is what gets collected.
  std::map<std::string, server::cloud_sync::RemoteItem> items = {
      {"skill\ngood", item("skill", "demo/SKILL.md@conflict:" + kId, "conflict")},
      {"skill\nbad", item("skill", "demo/SKILL.md", "conflict")},
      {"skill\nplain", item("skill", "demo/other.md")},
      {"memory\nbad", item("memory", "nowhere", "conflict")},
  };
  // "good" has a valid id in its suffix, "plain" is not a copy, and the memory item is left out
  // for its category although its key is just as unusable.
  EXPECT_EQ(collect_malformed_skill_copy_keys(roots(), items), std::set<std::string>{"skill\nbad"});
}

TEST_F(CloudItemPath, ChangedLineHunkRows) {
  using Lines = std::vector<std::string>;
  struct Row {
    Lines base, other;
    // The half-open range of base lines that the replacement takes the place of.
    std::size_t prefix, end;
    Lines replacement;
  };
  const Row rows[] = {
      {{"a", "b", "c"}, {"a", "x", "c"}, 1, 2, {"x"}},
      {{"a"}, {"a", "b"}, 1, 1, {"b"}},
      {{"a", "b"}, {"a", "b"}, 2, 2, {}},
      {{"a", "a"}, {"a"}, 1, 2, {}},
      {{}, {"x"}, 0, 0, {"x"}},
  };
  for (const Row& row : rows) {
    // Base lines before the prefix, then the replacement, then base lines from base_end on,
    // rebuild the other side.
    const LineHunk hunk = changed_line_hunk(row.base, row.other);
    EXPECT_EQ(hunk.prefix, row.prefix);
    EXPECT_EQ(hunk.base_end, row.end);
    EXPECT_EQ(hunk.replacement, row.replacement);
  }
}

}  // namespace
}  // namespace tarvo::server::projects
