// Project memory keys and ids (the vectors every device agrees on), memory-projects.json, and the lookups
// from a cloud project id to its memory folder.
#include "server/projects/memory_projects.h"

#include <gtest/gtest.h>


#include "runtime/memory/project_memory.h"
#include "storage/text_io.h"
#include "support/test_home.h"

namespace tarvo::server::projects {
namespace {

namespace fs = std::filesystem;
using runtime::memory::derived_memory_id;
using runtime::memory::memory_slug;
using runtime::memory::project_memory_key;

using tarvo::testing::write_text_file;

class MemoryProjectKey : public ::testing::Test {
 protected:
  tarvo::testing::TempDir dir_;
  ProjectRoots roots() const { return {dir_.path() / "home", dir_.path() / "user"}; }
};

TEST_F(MemoryProjectKey, DerivedIdVectors) {
  const std::pair<fs::path, std::string> rows[] = {
      {"abc.md", "mem_e71fa2190541574b"},
      {"/any/where/abc.md", "mem_e71fa2190541574b"},
      {fs::path(std::string("/x/\xff\xfe.md")), "mem_2e78eb99a1612fee"},
      {"", "mem_2e78eb99a1612fee"},
  };
  for (const auto& [path, id] : rows) EXPECT_EQ(derived_memory_id(path), id) << path;
  EXPECT_EQ(runtime::memory::fnv1a64(""), 0xcbf29ce484222325ULL);
}

TEST_F(MemoryProjectKey, SlugRows) {
  const std::pair<std::string, std::string> rows[] = {
      {"Q3 Report__Final", "q3-report-final"},
      {"--abc--", "abc"},
      {"a.b", "a-b"},
      {"Ünïcode", "n-code"},
      {"项目", ""},
  };
  for (const auto& [name, slug] : rows) EXPECT_EQ(memory_slug(name), slug) << name;
}

TEST_F(MemoryProjectKey, KeyHashesCanonicalPath) {
  tarvo::testing::TempDir dir;
  fs::create_directories(dir.path() / "one" / "Demo");
  fs::create_directories(dir.path() / "two" / "Demo");
  fs::create_directories(dir.path() / "项目");
  fs::create_symlink(dir.path() / "one" / "Demo", dir.path() / "alias");
  const std::string key = project_memory_key(dir.path() / "one" / "Demo");
  EXPECT_TRUE(key.starts_with("demo-")) << key;
  EXPECT_EQ(key.size(), 5u + 16u);
  EXPECT_NE(key, project_memory_key(dir.path() / "two" / "Demo"));
  EXPECT_EQ(key, project_memory_key(dir.path() / "alias"));
  EXPECT_TRUE(project_memory_key(dir.path() / "项目").starts_with("workspace-"));
}

TEST_F(MemoryProjectKey, ReadRowsAndRoundTrip) {
  const fs::path file = memory_project_mappings_path(roots().user_root);
  auto missing = read_memory_project_mappings(roots().user_root);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->buckets.empty() && missing->verified_mappings.empty());
  write_text_file(file, R"({"buckets":{}})");
  auto only_buckets = read_memory_project_mappings(roots().user_root);
  ASSERT_TRUE(only_buckets);
  EXPECT_TRUE(only_buckets->buckets.empty() && only_buckets->verified_mappings.empty());
  for (const char* bad : {"{", R"({"buckets":{}} x)", R"({"buckets":{"k":1}})"}) {
    write_text_file(file, bad);
    auto read = read_memory_project_mappings(roots().user_root);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().message(), "读取本机记忆项目映射失败: " + file.string());
    EXPECT_EQ(storage::read_file_bytes(file).value(), bad);
  }
  CloudMemoryProjectMappings mappings{{{"k-1", "p1"}}, {{"k-1", "p1"}}};
  ASSERT_TRUE(write_memory_project_mappings(roots().user_root, mappings));
  EXPECT_EQ(storage::read_file_bytes(file).value(),
            "{\n  \"buckets\": {\n    \"k-1\": \"p1\"\n  },\n  \"verifiedMappings\": {\n    \"k-1\": "
            "\"p1\"\n  }\n}");
  auto back = read_memory_project_mappings(roots().user_root);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->verified_mappings, mappings.verified_mappings);
}

TEST_F(MemoryProjectKey, BoundProjectAndBucketLookups) {
  const fs::path folder = dir_.path() / "work" / "Demo";
  fs::create_directories(folder);
  const std::string key = project_memory_key(folder);
  CloudProjectBindings bindings;
  bindings.projects["late"] = {"L", folder, "2026-02"};
  bindings.projects["zz"] = {"Z", folder, "2026-01"};
  bindings.projects["aa"] = {"A", folder, "2026-01"};
  EXPECT_EQ(bound_project_for_memory_key(bindings, key), "aa");
  EXPECT_FALSE(bound_project_for_memory_key(bindings, "other-0000000000000000"));

  const fs::path memories = roots().user_root / "project_memories";
  fs::create_directories(memories / "b-2");
  fs::create_directories(memories / "c-3");
  fs::create_directories(memories / key);
  write_text_file(memories / "a-1", "a file, not a folder");
  CloudMemoryProjectMappings mappings;
  mappings.buckets = {{"a-1", "p"}, {"b-2", "p"}, {"c-3", "p"}, {"missing-0", "p"}, {key, "p"}, {"a-0", "q"}};
  EXPECT_EQ(memory_bucket_for_project(roots(), bindings, mappings, "p"), "b-2");
  mappings.buckets.erase("b-2");
  mappings.buckets.erase("c-3");
  EXPECT_FALSE(memory_bucket_for_project(roots(), bindings, mappings, "p"));
}

TEST_F(MemoryProjectKey, ResolveLocationRows) {
  const fs::path folder = dir_.path() / "work" / "Bound";
  fs::create_directories(folder);
  CloudProjectBindings bindings;
  bindings.projects["bound"] = {"B", folder, "t"};
  ASSERT_TRUE(save_project_bindings(roots().user_root, bindings));
  const fs::path memories = roots().user_root / "project_memories";
  write_text_file(memories / "named-1" / "MEMORY.md", "# Memory\n  <!-- workspace: /w/named -->  \n");
  write_text_file(memories / "empty-2" / "MEMORY.md", "<!-- workspace:  -->\n");
  ASSERT_TRUE(
      write_memory_project_mappings(roots().user_root, {{{"named-1", "named"}, {"empty-2", "empty"}}, {}}));

  auto def = resolve_project_memory_location(roots(), "default");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->workspace_dir, roots().home_root / "defaultFolder");
  EXPECT_EQ(def->memory_dir, memories / project_memory_key(roots().home_root / "defaultFolder"));
  auto bound = resolve_project_memory_location(roots(), "bound");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->memory_dir, memories / project_memory_key(folder));
  EXPECT_EQ(bound->workspace_dir, folder);
  auto named = resolve_project_memory_location(roots(), "named");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->memory_dir, memories / "named-1");
  EXPECT_EQ(named->workspace_dir, fs::path("/w/named"));
  auto empty = resolve_project_memory_location(roots(), "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->workspace_dir, memories / "empty-2");
  auto parked = resolve_project_memory_location(roots(), "p9");
  ASSERT_TRUE(parked);
  EXPECT_EQ(parked->memory_dir, memories / ".cloud-unlinked" / "p9");
  EXPECT_EQ(parked->workspace_dir, parked->memory_dir);
  EXPECT_FALSE(resolve_project_memory_location(roots(), "../x"));
  EXPECT_FALSE(fs::exists(memories / ".cloud-unlinked"));
}

}  // namespace
}  // namespace tarvo::server::projects
