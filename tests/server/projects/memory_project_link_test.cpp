// Linking a memory project: parked memories merged into the folder's store, conflicts kept at a stable
// place, the compatibility mapping and the clean-up of the parked folder.
#include "server/projects/memory_project_link.h"

#include <gtest/gtest.h>

#include <regex>

#include "runtime/memory/project_memory.h"
#include "server/projects/memory_projects.h"
#include "storage/text_io.h"
#include "support/test_home.h"

namespace tarvo::server::projects {
namespace {

namespace fs = std::filesystem;

using tarvo::testing::write_text_file;
std::string read(const fs::path& file) { return storage::read_file_bytes(file).value_or("<missing>"); }

class MemoryProjectLink : public ::testing::Test {
 protected:
  MemoryProjectLink() { fs::create_directories(folder_); }
  fs::path target() const {
    return user_ / "project_memories" / runtime::memory::project_memory_key(folder_);
  }
  tarvo::testing::TempDir dir_;
  fs::path user_ = dir_.path() / "user";
  fs::path folder_ = dir_.path() / "work" / "Demo";
  fs::path parked_ = user_ / "project_memories" / ".cloud-unlinked" / "p1";
};

TEST_F(MemoryProjectLink, MergesWithoutOverwritingAndCleansUp) {
  write_text_file(parked_ / "entries" / "a.md", "---\nname: A\n---\nparked\n");
  write_text_file(parked_ / "entries" / "same.md", "---\nname: S\n---\nsame\n");
  write_text_file(parked_ / "entries" / "b.md", "---\nname: B\n---\nparked b\n");
  write_text_file(parked_ / "sub" / "x.md", "nested");
  write_text_file(parked_ / "MEMORY.md", "old index");
  fs::create_symlink(parked_ / "entries" / "a.md", parked_ / "entries" / "link.md");
  write_text_file(target() / "entries" / "same.md", "---\nname: S\n---\nsame\n");
  write_text_file(target() / "entries" / "b.md", "---\nname: B\n---\nlocal b\n");

  ASSERT_TRUE(link_memory_project(user_, "p1", folder_));
  EXPECT_EQ(read(target() / "entries" / "a.md"), "---\nname: A\n---\nparked\n");
  EXPECT_EQ(read(target() / "entries" / "b.md"), "---\nname: B\n---\nlocal b\n");
  EXPECT_EQ(read(target() / "sub" / "x.md"), "nested");
  EXPECT_FALSE(fs::exists(target() / "entries" / "link.md"));
  const std::string index = read(target() / "MEMORY.md");
  EXPECT_NE(index.find("<!-- workspace: " + fs::canonical(folder_).string() + " -->"), std::string::npos)
      << index;
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(target() / ".cloud-conflicts")) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(copies[0].filename().string(), std::regex("csitem_[A-Za-z0-9_-]{24}")));
  EXPECT_EQ(read(copies[0] / "entries" / "b.md"), "---\nname: B\n---\nparked b\n");

  // Linking again lands the same conflict at the same place.
  ASSERT_TRUE(link_memory_project(user_, "p1", folder_));
  EXPECT_EQ(std::distance(fs::directory_iterator(target() / ".cloud-conflicts"), fs::directory_iterator()),
            1);

  persist_compat_memory_mapping(user_, folder_, "p1");
  auto mappings = read_memory_project_mappings(user_).value();
  const std::string key = runtime::memory::project_memory_key(folder_);
  EXPECT_EQ(mappings.buckets.at(key), "p1");
  EXPECT_EQ(mappings.verified_mappings.at(key), "p1");
  cleanup_migrated_memory_dir(user_, "p1");
  EXPECT_FALSE(fs::exists(parked_));
}

TEST_F(MemoryProjectLink, MissingSourceTouchesNothingAndIndexOnlySourceRebuilds) {
  ASSERT_TRUE(link_memory_project(user_, "p1", folder_));
  EXPECT_FALSE(fs::exists(target()));
  write_text_file(parked_ / "MEMORY.md", "old index");
  ASSERT_TRUE(link_memory_project(user_, "p1", folder_));
  EXPECT_NE(read(target() / "MEMORY.md").find("<!-- workspace: "), std::string::npos);
}

TEST_F(MemoryProjectLink, BrokenMappingsFileIsOnlyAWarning) {
  write_text_file(memory_project_mappings_path(user_), "{broken");
  persist_compat_memory_mapping(user_, folder_, "p1");
  EXPECT_EQ(read(memory_project_mappings_path(user_)), "{broken");
}

}  // namespace
}  // namespace tarvo::server::projects
