// One project memory folder as cloud sync items: ids settled and written back, duplicates repaired in the
// later file, the items' fields, the entries passed over, and the conflict and restore copies.
#include "server/projects/memory_sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "common/sha256.h"
#include "runtime/memory/project_memory.h"
#include "server/projects/memory_entry_file.h"
#include "storage/fs_atomic.h"
#include "storage/text_io.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::server::projects {
namespace {

namespace fs = std::filesystem;
using runtime::memory::derived_memory_id;

fs::path write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

std::string read(const fs::path& file) { return storage::read_file_bytes(file).value(); }

std::string first_front_line(const fs::path& file) {
  const std::string text = read(file);
  const std::size_t start = text.find('\n') + 1;
  return text.substr(start, text.find('\n', start) - start);
}

class MemorySyncCollect : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "mem"; }
  fs::path entry(const std::string& name) const { return dir() / "entries" / name; }
  std::vector<server::cloud_sync::LocalSyncItem> collect(const std::optional<std::string>& key = std::nullopt,
                                                         const ItemSelection& selection = std::nullopt) {
    std::vector<server::cloud_sync::LocalSyncItem> items;
    auto done = sync_project_memories(dir(), "p1", key, items, selection);
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().full_text());
    return items;
  }
  tarvo::testing::TempDir tmp_;
  tarvo::testing::ProcessLog log_{"app_lib::server::cloud_sync"};
};

TEST_F(MemorySyncCollect, DuplicateIdsRepairedInTheLaterFile) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name, id line value
    std::string repaired_file;
    std::uint64_t n;  // the candidate number the repair ends at
  };
  const Row rows[] = {
      {"first candidate free", {{"a.md", "shared"}, {"b.md", "shared"}}, "b.md", 0},
      {"first candidate taken",
       {{"a0.md", repaired_memory_id("p1", "b.md", 0)}, {"a.md", "shared"}, {"b.md", "shared"}},
       "b.md",
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir());
    std::map<std::string, std::string> before;
    for (const auto& [name, id] : row.files)
      before[name] =
          read(write(entry(name), "---\nid: " + id + "\nname: " + name + "\n---\nbody " + name + "\n"));
    const auto items = collect();
    ASSERT_EQ(items.size(), row.files.size());
    for (const auto& [name, id] : row.files) {
      if (name == row.repaired_file) continue;
      EXPECT_EQ(read(entry(name)), before[name]) << name;
    }
    const std::string line = first_front_line(entry(row.repaired_file));
    EXPECT_TRUE(std::regex_match(line, std::regex("^id: mem_[0-9a-f]{16}$"))) << line;
    const std::string repaired = repaired_memory_id("p1", row.repaired_file, row.n);
    EXPECT_EQ(line, "id: " + repaired);
    EXPECT_EQ(read(entry(row.repaired_file)), "---\nid: " + repaired + "\nname: " + row.repaired_file +
                                                  "\n---\nbody " + row.repaired_file + "\n");
    EXPECT_EQ(items.back().logical_key, "project-v2/p1/" + repaired + ".md");
  }
}

TEST_F(MemorySyncCollect, IdLinesSettledAndWrittenBack) {
  const std::string derived = derived_memory_id(entry("n.md"));
  struct Row {
    const char* what;
    std::string text, expected;
  };
  const Row rows[] = {
      {"no id line", "---\nname: N\ntype: x\n\n---\nbody\n---\n",
       "---\nid: " + derived + "\nname: N\ntype: x\n\n---\nbody\n---\n"},
      {"two equal ids", "---\nid: abc\nname: N\nid: abc\n---\nbody", "---\nid: abc\nname: N\n---\nbody"},
      {"an invalid id beside a valid one", "---\nid: a b\nid: good\nname: N\n---\n",
       "---\nid: good\nname: N\n---\n"},
      {"an empty id", "---\nid:\nname: N\n---\nB", "---\nid: " + derived + "\nname: N\n---\nB"},
      {"carriage returns and leading space", "\n ---\nname: N\r\nk: v\r\n---\nbody\r\n",
       "---\nid: " + derived + "\nname: N\nk: v\n---\nbody\r\n"},
      {"one valid id is left alone", "---\nname: N\nid: keep\n---\nx", "---\nname: N\nid: keep\n---\nx"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir());
    write(entry("n.md"), row.text);
    const auto items = collect("bucket-1");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(read(entry("n.md")), row.expected);
  }
}

TEST_F(MemorySyncCollect, LegacyHashSurvivesTheIdWrite) {
  const std::string text = "---\nname: N\n---\nbody\n";
  write(entry("n.md"), text);
  const std::string before = memory_sha256_without_id(text);
  const auto items = collect("bucket-1");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(read(entry("n.md")), text);
  EXPECT_EQ(items[0].legacy_content_sha256, before);
}

TEST_F(MemorySyncCollect, ItemFields) {
  const std::string long_name(300, 'x');
  write(entry("b.md"), "---\nid: idb\nname: " + long_name + "\n---\nbody");
  write(entry("a.md"), "---\nid: ida\nname: \"名字\"\n---\nbody");
  struct Row {
    std::optional<std::string> key;
  };
  for (const Row& row : {Row{std::nullopt}, Row{"bucket-1"}}) {
    const auto items = collect(row.key);
    ASSERT_EQ(items.size(), 2u);
    const server::cloud_sync::LocalSyncItem& a = items[0];
    EXPECT_EQ(a.category, "memory");
    EXPECT_EQ(a.logical_key, "project-v2/p1/ida.md");
    EXPECT_EQ(a.display_name, "名字");
    EXPECT_EQ(a.source_key, "project-v2/p1/a.md");
    EXPECT_EQ(a.content_sha256, sha256_hex(read(entry("a.md"))));
    EXPECT_EQ(a.local_path, entry("a.md"));
    EXPECT_EQ(a.size_bytes, read(entry("a.md")).size());
    EXPECT_TRUE(a.content.empty());
    EXPECT_EQ(a.legacy_memory_bucket, row.key);
    EXPECT_EQ(a.legacy_content_sha256.has_value(), row.key.has_value());
    EXPECT_EQ(items[1].display_name, std::string(255, 'x'));
  }
}

TEST_F(MemorySyncCollect, EntriesPassedOver) {
  write(entry("ok.md"), "---\nid: ok\nname: ok\n---\n");
  write(entry("Notes.MD"), "---\nid: upper\nname: u\n---\n");
  write(entry("x.md") / "inner.md", "---\nid: inner\nname: i\n---\n");
  fs::create_symlink(entry("ok.md"), entry("link.md"));
  write(entry("plain.md"), "no front matter\n");
  write(entry("quotes.md"), "---\nid: q\nname: \"''\"\n---\n");
  write(entry("bad-utf8.md"), "---\nid: bad\nname: \xff\xfe\n---\n");
  if (::geteuid() != 0) {
    write(entry("locked.md"), "---\nid: locked\nname: l\n---\n");
    fs::permissions(entry("locked.md"), fs::perms::none);
  }
  const auto items = collect();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].logical_key, "project-v2/p1/ok.md");
  const auto warnings = log_.messages_with("[cloud-sync] skipped unreadable project memory entry: path=");
  EXPECT_EQ(warnings.size(), ::geteuid() != 0 ? 2u : 1u);
  EXPECT_NE(warnings.at(0).find("bad-utf8.md, error=Failed to read project memory '"), std::string::npos)
      << warnings.at(0);
  EXPECT_EQ(read(entry("plain.md")), "no front matter\n");
  if (::geteuid() != 0) fs::permissions(entry("locked.md"), fs::perms::owner_all);
}

TEST_F(MemorySyncCollect, FailedIdWriteStillGivesTheItem) {
  write(entry("n.md"), "---\nname: N\n---\n");
  storage::testing::set_write_atomic_fault(storage::testing::AtomicWriteStep::Sync);
  const auto items = collect();
  storage::testing::set_write_atomic_fault(std::nullopt);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].logical_key, "project-v2/p1/" + derived_memory_id(entry("n.md")) + ".md");
  EXPECT_EQ(read(entry("n.md")), "---\nname: N\n---\n");
  EXPECT_EQ(log_.messages_with("[project-memory] failed to persist derived memory id: path=").size(), 1u);
}

TEST_F(MemorySyncCollect, SelectionKeepsTheRepairButNotTheItem) {
  write(entry("n.md"), "---\nname: N\n---\n");
  const auto items = collect(std::nullopt, std::set<std::string>{"memory\nproject-v2/p1/other.md"});
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(first_front_line(entry("n.md")), "id: " + derived_memory_id(entry("n.md")));
}

TEST_F(MemorySyncCollect, ConflictAndRestoreCopies) {
  const std::string long_copy(128, 'c');
  write(dir() / ".cloud-conflicts" / "c1" / "entries" / "x.md", "---\nid: idx\nname: X\n---\n");
  write(dir() / ".cloud-conflicts" / "bad name!" / "entries" / "y.md", "---\nid: idy\nname: Y\n---\n");
  write(dir() / ".cloud-conflicts" / "c2" / "entries" / "noname.md", "---\nid: idz\n---\n");
  write(dir() / ".cloud-restored" / "r1" / "entries" / "x.md", "---\nid: idx\nname: X\n---\n");
  const std::string long_id(100, 'i');
  write(dir() / ".cloud-restored" / long_copy / "entries" / "x.md",
        "---\nid: " + long_id + "\nname: X\n---\n");
  auto items = collect("bucket-1");
  std::map<std::string, server::cloud_sync::LocalSyncItem> by_key;
  for (auto& item : items) by_key.emplace(item.logical_key, item);
  ASSERT_EQ(by_key.size(), 3u);
  const std::string original = "project-v2/p1/idx.md";
  ASSERT_TRUE(by_key.contains(original + "-conflict-c1"));
  const server::cloud_sync::LocalSyncItem& conflict = by_key.at(original + "-conflict-c1");
  EXPECT_EQ(conflict.source_key, ".cloud-conflicts/c1/" + original);
  EXPECT_FALSE(conflict.legacy_memory_bucket.has_value());
  EXPECT_FALSE(conflict.legacy_content_sha256.has_value());
  EXPECT_TRUE(by_key.contains(".cloud-restored/r1/" + original));
  const std::string long_source = ".cloud-restored/" + long_copy + "/project-v2/p1/" + long_id + ".md";
  ASSERT_GT(long_source.size(), 191u);
  EXPECT_TRUE(by_key.contains("path-sha256:" + sha256_hex(long_source)));
}

TEST_F(MemorySyncCollect, ShortenWithHashAtTheLimit) {
  const std::string at(191, 'k'), over(192, 'k');
  EXPECT_EQ(cloud_sync::shorten_with_hash(at), at);
  EXPECT_EQ(cloud_sync::shorten_with_hash(over), "path-sha256:" + sha256_hex(over));
}

}  // namespace
}  // namespace tarvo::server::projects
