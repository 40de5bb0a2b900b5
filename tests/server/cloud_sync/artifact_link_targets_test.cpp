// The link, path and name rules the cloud sync items share: link targets, artifact links, stored paths
// under a root, relative paths under a base, key shortening and name sanitising, the file replacement
// helpers and the copy label.
#include <gtest/gtest.h>

#include "common/markdown_links.h"
#include "sharing/artifact_refs.h"
#include "server/cloud_sync/artifact_roots.h"
#include "server/cloud_sync/cloud_sync_paths.h"
#include "server/cloud_sync/local_sync_item.h"
#include "server/cloud_sync/remote_item.h"
#include "server/projects/memory_project_link.h"
#include "storage/text_io.h"
#include "support/test_home.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::TempDir;
using tarvo::testing::write_text_file;

// Table-driven checks of the text and path rules that sync items rely on, from decoding a link to
// replacing a file. The tests are independent; those that touch the disk work in a temporary
// folder of their own. An empty optional means that the input was refused, which is distinct from
// an accepted empty result.
TEST(ArtifactLinkTargets, CleanLinkTargetRows) {
  struct Row {
    std::string given;
    std::optional<std::string> cleaned;
  };
  // Percent codes are decoded before backslash escapes are removed: "%5C_x" becomes "\_x" and then
  // "_x". A backslash before a letter stays, which keeps Windows paths whole. The codes for : # ?
  // and @ are left encoded, while those for brackets are decoded. Broken codes, invalid UTF-8 and
  // control characters refuse the whole target, also when they appear only after decoding, as in
  // "a%0Db".
  const Row rows[] = {
      {" <\"C:\\Users\\a\\my%20report.pdf\"> ", "C:\\Users\\a\\my report.pdf"},
      {"C%3A%5Cdocs%5Ca.md", "C%3A\\docs\\a.md"},
      {"a%2", std::nullopt},
      {"a%zzb", std::nullopt},
      {"%", std::nullopt},
      {"%E4%B8%AD.md", "中.md"},
      {"%FF.md", std::nullopt},
      {"my\\_file.md", "my_file.md"},
      {"%5C_x", "_x"},
      {"https://example.com/a.md", std::nullopt},
      {"file:///tmp/a.md", std::nullopt},
      {"", std::nullopt},
      {"<>", std::nullopt},
      {"<<>>", std::nullopt},
      {"a\nb", std::nullopt},
      {"a%0Db", std::nullopt},
      {"a%00b", std::nullopt},
      {"a%23b%3F%40", "a%23b%3F%40"},
      {"a%28b%29", "a(b)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.given);
    EXPECT_EQ(clean_link_target(row.given), row.cleaned);
  }
}

TEST(ArtifactLinkTargets, ArtifactLinkRows) {
  using sharing::parse_artifact_link;
  EXPECT_EQ(parse_artifact_link("tarvo-artifact://"), std::nullopt);
  // Here %3A does become a colon, unlike in the link target rows above. Outer blanks are dropped,
  // and the scheme is matched with its exact case.
  EXPECT_EQ(parse_artifact_link(" tarvo-artifact://C%3A%5Cout%5Ca%20b.pdf "), "C:\\out\\a b.pdf");
  EXPECT_EQ(parse_artifact_link("Tarvo-artifact://abc"), std::nullopt);
  EXPECT_EQ(parse_artifact_link("tarvo-artifact://%FF"), std::nullopt);
}

TEST(ArtifactLinkTargets, StoredPathsNeverLeaveTheirRoot) {
  const TempDir dir;
  const fs::path root = dir.path() / "root";
  write_text_file(root / "sub" / "a.txt", "a");
  write_text_file(dir.path() / "outside.txt", "o");
  // The link lies inside the root but its target does not, so a check of the path's text alone
  // would accept it.
  fs::create_symlink(dir.path() / "outside.txt", root / "link.txt");
  // The temporary folder may itself be reached through a link, so expected paths start from the
  // resolved root.
  const fs::path canonical_root = fs::canonical(root);
  EXPECT_EQ(canonical_file_inside_root(root, "sub/a.txt"), canonical_root / "sub" / "a.txt");
  EXPECT_EQ(canonical_file_inside_root(root, canonical_root / "sub" / "a.txt"),
            canonical_root / "sub" / "a.txt");
  EXPECT_EQ(canonical_file_inside_root(root, "../outside.txt"), std::nullopt);
  EXPECT_EQ(canonical_file_inside_root(root, dir.path() / "outside.txt"), std::nullopt);
  EXPECT_EQ(canonical_file_inside_root(root, "link.txt"), std::nullopt);
  // A folder inside the root is refused too; the result has to be a file.
  EXPECT_EQ(canonical_file_inside_root(root, "sub"), std::nullopt);
  EXPECT_EQ(canonical_file_inside_root(root, "missing.txt"), std::nullopt);
  EXPECT_EQ(canonical_file_inside_root(dir.path() / "nowhere", "a.txt"), std::nullopt);
  EXPECT_EQ(path_json_value(fs::path("a/b")).value(), "a/b");
  // The byte 0xff never occurs in valid UTF-8, so such a path has no JSON string form and gives an
  // error.
  EXPECT_EQ(path_json_value(fs::path("a\xff")).error().message(), "path contains invalid UTF-8 characters");
}

TEST(ArtifactLinkTargets, CanonicalRootsFollowLinkedFoldersAtAnyDepth) {
  const TempDir dir;
  // Resolved up front, so the expected paths contain no links while the rows reach them through
  // the unresolved folder.
  const fs::path real = fs::canonical(dir.path()) / "real";
  fs::create_directories(real / "conv" / "generated");
  write_text_file(real / "conv" / "generated" / "a.bin", "a");
  write_text_file(real / "plain.txt", "p");
  fs::create_directory_symlink(real, dir.path() / "linked");
  // This link sits inside the folder the first one points to, so "linked/conv-link/generated"
  // passes through two links.
  fs::create_directory_symlink(real / "conv", dir.path() / "real" / "conv-link");
  struct Row {
    fs::path root;
    std::optional<fs::path> canonical;
  };
  const Row rows[] = {
      {dir.path() / "real" / "conv", real / "conv"},
      {dir.path() / "linked" / "conv", real / "conv"},
      {dir.path() / "real" / "conv-link", real / "conv"},
      {dir.path() / "linked" / "conv-link" / "generated", real / "conv" / "generated"},
      {dir.path() / "real" / "conv" / ".." / "conv", real / "conv"},
      {dir.path() / "real" / "missing", std::nullopt},
      {dir.path() / "real" / "plain.txt", real / "plain.txt"},
  };
  CanonicalRoots roots;
  for (int round = 0; round < 2; ++round) {  // the second round answers from what the first worked out
    for (const auto& row : rows) {
      SCOPED_TRACE(row.root.string());
      EXPECT_EQ(roots.of(row.root), row.canonical);
    }
  }
  const auto file = resolve_file_inside_root(*roots.of(dir.path() / "linked" / "conv"), "generated/a.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->final_path(), real / "conv" / "generated" / "a.bin");
  // The file exists one level above this root, so the refusal is due to its place and not to its
  // absence.
  EXPECT_EQ(resolve_file_inside_root(real / "conv", "../plain.txt").has_value(), false);
}

TEST(ArtifactLinkTargets, RelativePathUnderRows) {
  struct Row {
    std::string path;
    std::string base;
    std::optional<std::string> relative;
  };
  // Both slash kinds count as separators and a trailing one is ignored. Whole segments are
  // compared, so "bc" is not under "b", and letter case matters even after a drive letter. A path
  // equal to its base gives an empty string, not a refusal.
  const Row rows[] = {
      {"C:\\a\\b\\c.txt", "C:\\a\\b", "c.txt"},
      {"C:/a/b/c.txt", "C:\\a\\b\\", "c.txt"},
      {"C:\\a\\bc", "C:\\a\\b", std::nullopt},
      {"C:\\A\\b\\c.txt", "C:\\a\\b", std::nullopt},
      {"C:\\a\\b", "C:\\a\\b", ""},
      {"/x/y/z", "/x", "y/z"},
      {"x/y", "/x", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path + " under " + row.base);
    const auto got = relative_path_under(row.path, row.base);
    ASSERT_EQ(got.has_value(), row.relative.has_value());
    if (got) {
      EXPECT_EQ(std::string(*got), *row.relative);
    }
  }
}

TEST(ArtifactLinkTargets, KeyAndNameRows) {
  const std::string readable(191, 'a');
  // One character past the longest key that is kept: 191 stays readable, 192 is replaced by its
  // hash.
  const std::string long_key(192, 'a');
  EXPECT_EQ(shorten_with_hash(readable), readable);
  const std::string hashed = shorten_with_hash(long_key);
  // The prefix has 12 characters and a hex SHA-256 has 64, which makes 76.
  EXPECT_EQ(hashed.size(), 76u);
  EXPECT_EQ(hashed.rfind("path-sha256:", 0), 0u);
  EXPECT_EQ(sanitize_name_segment("a/b\\c", 80), "a_b_c");
  // The explicit length of 3 keeps the zero byte in the string; without it the text would end
  // after "a".
  EXPECT_EQ(sanitize_name_segment(std::string("a\0b", 3), 80), "a_b");
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "字";
  // The limit counts characters, not bytes. Each of these takes 3 bytes in UTF-8, so 80 of them
  // are 240 bytes, cut between characters.
  EXPECT_EQ(sanitize_name_segment(chinese, 80), chinese.substr(0, 80 * 3));
  // The bound tells milliseconds from seconds: the same moment in seconds would be a thousand
  // times smaller and fail.
  EXPECT_GE(now_unix_millis(), 1700000000000);
  EXPECT_EQ(artifact_relations_marker_path("/s", "c1"),
            fs::path("/s/conversations/c1/.cloud-artifact-relations-v1"));

  RemoteItem copy;
  // With no kind named, the flag alone makes it a conflict copy; an explicit kind set further down
  // takes precedence over the flag.
  copy.is_conflict_copy = true;
  EXPECT_EQ(effective_copy_kind(copy), "conflict");
  EXPECT_EQ(labelled_copy_name("周报", copy), "周报（保留副本）");
  copy.copy_kind = "restore";
  EXPECT_EQ(labelled_copy_name("周报", copy), "周报（恢复副本）");
  RemoteItem plain;
  plain.contributing_device_ids = {"d1"};
  EXPECT_EQ(relationship_fingerprint(plain), std::nullopt);
  plain.origin_type = "tool_generated";
  // The 20 bytes are four zero bytes, the 14 letters of the origin type and two more zero bytes.
  // The last one is the literal's own terminator, which the explicit length includes.
  EXPECT_EQ(relationship_fingerprint(plain), std::string("\0\0\0\0tool_generated\0", 20));
}

TEST(ArtifactLinkTargets, FileReplacementHelpers) {
  const TempDir dir;
  const fs::path source = dir.path() / "source.txt";
  write_text_file(source, "new");
  struct Row {
    std::string target;
    std::string temporary;
  };
  // The suffix goes after the extension. A name without one gets an empty extension and hence two
  // dots, and ".env" counts as such a name.
  const Row rows[] = {{"deep/er/notes.json", "deep/er/notes.json.cloud-sync.tmp"},
                      {"Makefile", "Makefile..cloud-sync.tmp"},
                      {".env", ".env..cloud-sync.tmp"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    // A leftover temporary from an earlier failure is overwritten.
    write_text_file(dir.path() / row.temporary, "stale");
    write_text_file(dir.path() / row.target, "old");
    ASSERT_TRUE(projects::replace_into_target_dir(source, dir.path() / row.target));
    EXPECT_EQ(storage::read_file_bytes(dir.path() / row.target).value(), "new");
    EXPECT_FALSE(fs::exists(dir.path() / row.temporary));
  }
  // The source is copied and not moved, which is why all rows can use the same file.
  EXPECT_EQ(storage::read_file_bytes(source).value(), "new");
  EXPECT_EQ(projects::replace_into_target_dir(source, "bare").error().message(), "目标路径无父目录");

  EXPECT_TRUE(remove_file_if_exists(dir.path() / "missing"));
  fs::create_directories(dir.path() / "folder");
  // A missing path counts as success, but a folder is an error and stays where it is.
  EXPECT_FALSE(remove_file_if_exists(dir.path() / "folder"));
  EXPECT_TRUE(fs::exists(dir.path() / "folder"));
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
