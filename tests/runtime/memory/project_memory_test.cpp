// The project memory store on disk: keys and stems, entry files and the index, the legacy migration and
// the substring search.
#include "runtime/memory/project_memory.h"

#include <gtest/gtest.h>

#include "memory_fixture.h"

namespace tarvo::runtime::memory {
namespace {

namespace fs = std::filesystem;

using testing::ProjectMemory;

TEST_F(ProjectMemory, KeysStemsAndIds) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(derived_memory_id("entries/legacy-core-memory.md"), "mem_c1f461e821748bf6");
  const std::string key = project_memory_key(base_ / "My Project");
  EXPECT_TRUE(key.starts_with("my-project-")) << key;
  EXPECT_EQ(key.size(), std::string("my-project-").size() + 16);
  EXPECT_TRUE(project_memory_key(base_ / "用户").starts_with("workspace-"));
  EXPECT_EQ(store_.dir, root_ / "project_memories" / key);
  EXPECT_EQ(memory_slug("  Hello, World!! 2x "), "hello-world-2x");
  EXPECT_TRUE(memory_entry_stem("只有中文", "d").starts_with("-"));
  EXPECT_FALSE(is_valid_memory_id("a b"));
  EXPECT_FALSE(is_valid_memory_id(std::string(129, 'a')));
  EXPECT_TRUE(is_valid_memory_id("mem_x-1"));
}

TEST_F(ProjectMemory, WritesEntriesAndIndex) {
  auto first = write_memory_entry(store_, record("A", "B"));
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(first->relative_path, fs::path("entries") / (memory_entry_stem("A", "B") + ".md"));
  EXPECT_EQ(slurp(first->path), "---\nid: " + first->id + "\ntype: feedback\nname: A\ndescription: B\n---\n\nbody\n");
  auto again = write_memory_entry(store_, record(" A ", "B", "new body"));
  ASSERT_TRUE(again);
  auto same = write_memory_entry(store_, record("A", "B", "newer"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->path, first->path);
  EXPECT_EQ(same->id, first->id);
  ASSERT_TRUE(write_memory_entry(store_, record("A", "C")));

  auto listed = list_memory_entries(store_.dir);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  const std::string index = slurp(store_.dir / "MEMORY.md");
  EXPECT_TRUE(index.starts_with("# MEMORY.md\n\n<!-- workspace: " + (base_ / "My Project").string() + " -->\n\n"))
      << index;
  EXPECT_NE(index.find("- [A](entries/" + memory_entry_stem("A", "B") + ".md) - B\n"), std::string::npos);
}

TEST_F(ProjectMemory, BrokenEntriesAreNotListed) {
  ASSERT_TRUE(ensure_memory_dirs(store_));
  const fs::path entries = store_.dir / "entries";
  put(entries / "bad-type.md", "---\nid: x\ntype: Feedback\nname: n\ndescription: d\n---\nc");
  put(entries / "no-desc.md", "---\ntype: feedback\nname: n\ndescription: \n---\nc");
  put(entries / "crlf.md", "---\r\ntype: feedback\r\nname: n\r\ndescription: d\r\n---\r\nc");
  put(entries / "plain.md", "no front matter");
  put(entries / "ok.txt", "---\ntype: feedback\nname: n\ndescription: d\n---\nc");
  put(entries / "bad-id.md", "  \n---\nid: has space\nid: second\ntype: reference_info\nname: z\nname: zz\ndescription: d\n---\n\n  text  \n");
  auto listed = list_memory_entries(store_.dir);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "second");
  EXPECT_EQ((*listed)[0].name, "zz");
  EXPECT_EQ((*listed)[0].content, "text");
  EXPECT_EQ((*listed)[0].type, MemoryType::ReferenceInfo);

  ASSERT_TRUE(rebuild_memory_index(store_));
  ProjectMemoryStore empty(root_, base_ / "用户");
  ASSERT_TRUE(ensure_memory_dirs(empty));
  ASSERT_TRUE(rebuild_memory_index(empty));
  EXPECT_TRUE(slurp(empty.dir / "MEMORY.md").ends_with(" -->\n\n_暂无项目记忆条目。_\n"));
}

TEST_F(ProjectMemory, LegacyMigrationAndSearch) {
  put(root_ / "shared/cognitive/mem.md", "\n  always run the linter  \n");
  auto load = load_memory_entries(store_, "a 1");
  ASSERT_TRUE(load) << load.error().full_text();
  EXPECT_TRUE(load->entries.empty());  // no token of two bytes
  EXPECT_TRUE(load->index_text.starts_with("# MEMORY.md"));
  const fs::path migrated = store_.dir / "entries/legacy-core-memory.md";
  EXPECT_EQ(slurp(migrated),
            "---\nid: mem_c1f461e821748bf6\ntype: project_constraint\nname: legacy-core-memory\ndescription: "
            "从 legacy core_memory 懒迁移而来的历史项目记忆\nsource: legacy-core-memory\n---\n\nalways run the "
            "linter\n");
  load = load_memory_entries(store_, "LINTER linter");
  ASSERT_TRUE(load);
  ASSERT_EQ(load->entries.size(), 1u);
  EXPECT_EQ(load->entries[0].id, "mem_c1f461e821748bf6");

  for (char c = 'g'; c >= 'a'; --c) {
    ASSERT_TRUE(write_memory_entry(store_, record(std::string(1, c) + "-note", "项目约束 说明", "git 中")));
  }
  load = load_memory_entries(store_, "项目约束 Git");
  ASSERT_TRUE(load);
  ASSERT_EQ(load->entries.size(), 5u);
  EXPECT_EQ(load->entries[0].name, "a-note");
  EXPECT_EQ(load->entries[4].name, "e-note");
  load = load_memory_entries(store_, "中");
  ASSERT_TRUE(load);
  EXPECT_EQ(load->entries.size(), 5u);
  load = load_memory_entries(store_, "项目 测试");  // "项目" alone is a token here and does occur
  ASSERT_TRUE(load);
  EXPECT_EQ(load->entries.size(), 5u);
  load = load_memory_entries(store_, "项目约束测试");
  ASSERT_TRUE(load);
  EXPECT_TRUE(load->entries.empty());
}

}  // namespace
}  // namespace tarvo::runtime::memory
