// Memory entry files as cloud sync reads them: front matter, header, content hashes.
#include "server/projects/memory_entry_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/sha256.h"
#include "runtime/memory/project_memory.h"
#include "support/test_home.h"
#include "support/unprivileged_files.h"

namespace tarvo::server::projects {
namespace {

namespace fs = std::filesystem;

fs::path write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

TEST(MemoryEntryFile, SplitRows) {
  struct Row {
    std::string text;
    bool found;
    std::string front, body;
  };
  const Row rows[] = {
      {"---\nname: A\n---\nbody\n", true, "name: A", "body\n"},
      {"\n\n \t---\nname: A\n---\nbody\n", true, "name: A", "body\n"},
      {"\xEF\xBB\xBF---\nname: A\n---\nbody\n", false, "", ""},
      {"---\r\nname: A\r\n---\r\nbody\n", false, "", ""},
      {"---\nname: A\n", false, "", ""},
      {"--", false, "", ""},
  };
  for (const Row& row : rows) {
    auto split = split_front_matter(row.text);
    ASSERT_EQ(split.has_value(), row.found) << row.text;
    if (!split) continue;
    EXPECT_EQ(split->first, row.front);
    EXPECT_EQ(split->second, row.body);
  }
}

TEST(MemoryEntryFile, HeaderRows) {
  tarvo::testing::TempDir dir;
  struct Row {
    std::string text;
    std::optional<std::string> id, name;
  };
  const Row rows[] = {
      {"---\nid: x y\nid: abc\nname: N\n---\n", "abc", "N"},
      {"---\nname: 'Quoted'\n---\n", runtime::memory::derived_memory_id("notes.md"), "Quoted"},
      {"---\nname: \"'\"\n---\n", std::nullopt, std::nullopt},
      {"---\nname: first\nname: second\n---\n", runtime::memory::derived_memory_id("notes.md"), "second"},
      {"no front matter", std::nullopt, std::nullopt},
      {"---\nid: abc\n---\n", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    auto header = read_project_memory_header(write(dir.path() / "notes.md", row.text));
    ASSERT_TRUE(header) << header.error().full_text();
    ASSERT_EQ(header->has_value(), row.name.has_value()) << row.text;
    if (!*header) continue;
    EXPECT_EQ((*header)->id, *row.id) << row.text;
    EXPECT_EQ((*header)->name, *row.name) << row.text;
  }
  auto missing = read_project_memory_header(dir.path() / "none.md");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto unreadable = read_project_memory_file(dir.path() / "none.md");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "Failed to read project memory '" + (dir.path() / "none.md").string() + "'");
}

TEST(MemoryEntryFile, UnreadableFileIsAnError) {
  tarvo::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path file = write(dir.path() / "locked.md", "---\nname: A\n---\n");
  ::chmod(file.c_str(), 0);
  auto header = [&] {
    tarvo::testing::UnprivilegedFileAccess as_a_user(dir.path());  // root would read it anyway
    return read_project_memory_header(file);
  }();
  ::chmod(file.c_str(), 0644);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().message(), "Failed to read project memory '" + file.string() + "'");
}

TEST(MemoryEntryFile, ContentHashes) {
  tarvo::testing::TempDir dir;
  EXPECT_EQ(sha256_file_hex(write(dir.path() / "empty.md", "")).value(), sha256_hex(""));
  std::string big(9 * 1024 * 1024, 'x');
  EXPECT_EQ(sha256_file_hex(write(dir.path() / "big.md", big)).value(), sha256_hex(big));
  EXPECT_FALSE(sha256_file_hex(dir.path() / "missing.md"));

  const std::string without = "---\nname: A\nkind: k\n---\nbody\n";
  const std::string with = "---\nid: mem_1\nname: A\nkind: k\n---\nbody\n";
  EXPECT_EQ(memory_sha256_without_id(with),
            memory_sha256_without_id("---\nname: A\nid: other\nkind: k\n---\nbody\n"));
  EXPECT_EQ(memory_sha256_without_id(with), sha256_hex(without));
  const std::string whole_rows[] = {
      "---\nid: a\nid: b\nname: A\n---\nbody\n",
      "---\nname: A\n---\nbody\n",
      "\n---\nid: a\nname: A\n---\nbody\n",
      "---\nid: a\nname: \xff\n---\nbody\n",
  };
  for (const std::string& text : whole_rows)
    EXPECT_EQ(memory_sha256_without_id(text), sha256_hex(text)) << text;
  EXPECT_EQ(memory_file_sha256_without_id(write(dir.path() / "w.md", with)).value(), sha256_hex(without));
}

}  // namespace
}  // namespace tarvo::server::projects
