// Plain files under a folder as items: keys, shortening, memory display names, links and temporaries.
#include "server/cloud_sync/folder_file_items.h"

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::server::cloud_sync {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::TempDir;
using tarvo::testing::write_text_file;

TEST(FolderFileItems, KeysLinksAndTemporaries) {
  const TempDir dir;
  const fs::path downloads = dir.path() / "downloads";
  std::vector<LocalSyncItem> items;
  ASSERT_TRUE(collect_folder_file_items("artifact", "", downloads, items, std::nullopt));
  EXPECT_TRUE(items.empty());

  write_text_file(downloads / "sub" / "report.pdf", "pdf");
  write_text_file(downloads / "notes.md.cloud-sync.tmp", "tmp");
  write_text_file(dir.path() / "outside" / "secret.txt", "s");
  fs::create_directory_symlink(dir.path() / "outside", downloads / "linked");
  fs::create_symlink(dir.path() / "outside" / "secret.txt", downloads / "secret.txt");
  // "sub/" + name: 191 bytes stay readable, 192 are hashed.
  const std::string readable(191 - 4, 'r');
  const std::string hashed(192 - 4, 'h');
  write_text_file(downloads / "sub" / readable, "r");
  write_text_file(downloads / "sub" / hashed, "h");
  ASSERT_TRUE(collect_folder_file_items("artifact", "", downloads, items, std::nullopt));
  std::map<std::string, LocalSyncItem> by_name;
  for (const auto& item : items) by_name[item.display_name] = item;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(by_name["report.pdf"].logical_key, "sub/report.pdf");
  EXPECT_EQ(by_name["report.pdf"].size_bytes, 3u);
  EXPECT_EQ(by_name["report.pdf"].local_path, downloads / "sub" / "report.pdf");
  EXPECT_EQ(by_name[readable].logical_key, "sub/" + readable);
  EXPECT_FALSE(by_name[readable].original_logical_key);
  EXPECT_EQ(by_name[hashed].logical_key.rfind("path-sha256:", 0), 0u);
  EXPECT_EQ(by_name[hashed].original_logical_key, "sub/" + hashed);

  std::vector<LocalSyncItem> filtered;
  ASSERT_TRUE(collect_folder_file_items("artifact", "", downloads, filtered,
                                        KeyFilter(std::set<std::string>{"artifact\nsub/report.pdf"})));
  ASSERT_EQ(filtered.size(), 1u);
}

TEST(FolderFileItems, MemoryDisplayNameRows) {
  struct Row {
    std::string file;
    std::string text;
    std::string shown;
  };
  const Row rows[] = {
      {"a.md", "---\nname: 'Weekly plan'\n---\nbody", "Weekly plan"},
      {"b.md", "---\r\nname: 'Weekly plan'\r\n---\r\nbody", "b.md"},
      {"c.md", "---\ntitle: x\nname : \"Quoted\" \n---\n", "Quoted"},
      {"d.md", "---\nname:\nname: second\n---\n", "second"},
      {"e.md", "---\nname: never closed\n", "e.md"},
      {"f.md", "no front matter", "f.md"},
      {"MEMORY.md", "---\nname: index\n---\n", "MEMORY.md"},
  };
  const TempDir dir;
  for (const auto& row : rows) write_text_file(dir.path() / "cognitive" / "notes" / row.file, row.text);
  std::vector<LocalSyncItem> items;
  ASSERT_TRUE(
      collect_folder_file_items("memory", "cognitive/", dir.path() / "cognitive", items, std::nullopt));
  std::map<std::string, std::string> shown;
  for (const auto& item : items) shown[item.logical_key] = item.display_name;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(shown["cognitive/notes/" + row.file], row.shown);
  }
}

}  // namespace
}  // namespace tarvo::server::cloud_sync
