#include "runtime/managed_runtimes/cleanup.h"

#include <gtest/gtest.h>

#include <optional>

#include "runtime/managed_runtimes/layout.h"
#include "runtime_fixture.h"
#include "storage/tarvo_home.h"
#include "support/test_home.h"

namespace {

using namespace tarvo::runtime::managed_runtimes;
using namespace tarvo::test::runtime_fixture;
using Names = std::vector<std::string>;

class RuntimeCleanupTest : public ::testing::Test {
 protected:
  tarvo::testing::TempDir tmp;
  ManagedRuntimeLayout layout = *ManagedRuntimeLayout::create(tmp.path() / "cache");
  ManagedRuntimeManager manager{layout, std::nullopt};
  fs::path data_home;

  void SetUp() override {
    const char* home = std::getenv("TARVO_HOME");
    ASSERT_NE(home, nullptr);
    data_home = home;
    tarvo::storage::register_data_home_dir(data_home);
  }
  fs::path versions() const { return runtime_versions_dir(layout); }
  void lay(const Names& names, const std::optional<std::string>& current) {
    for (const auto& n : names) write_file(versions() / n / "marker", n);
    if (current) write_file(runtime_current_pointer_name(layout), "versions/" + *current);
  }
  Names left() const {
    Names out;
    for (const auto& e : fs::directory_iterator(versions())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string metrics() const { return read_file(data_home / "logs" / "metrics.jsonl"); }
};
using RuntimeCleanup = RuntimeCleanupTest;

TEST_F(RuntimeCleanup, KeepsTheCurrentAndTheLastNamesByBytes) {
  struct Case {
    const char* what;
    Names versions;
    std::optional<std::string> current;
    std::uint64_t keep;
    Names kept, removed;
  };
  const std::vector<Case> cases = {
      {"current counts toward the keep count", {"1.0", "1.1", "1.2"}, "1.0", 1, {"1.0", "1.2"}, {"1.1"}},
      {"keep 0 keeps only the current", {"1.0", "1.1", "1.2"}, "1.1", 0, {"1.1"}, {"1.0", "1.2"}},
      {"keep 0 without a current removes all", {"1.0", "1.1"}, std::nullopt, 0, {}, {"1.0", "1.1"}},
      {"byte order, not version order", {"1.10.0", "1.9.0"}, std::nullopt, 1, {"1.9.0"}, {"1.10.0"}},
      {"current sorting last is the one kept", {"1.0", "2.0", "3.0"}, "3.0", 2, {"2.0", "3.0"}, {"1.0"}},
      {"more kept than present", {"a", "b"}, "a", 5, {"a", "b"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(layout.bundle_dir());
    lay(c.versions, c.current);
    auto r = cleanup_runtime_versions(manager, c.keep);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kept_versions, c.kept);
    EXPECT_EQ(r->removed_versions, c.removed);
    EXPECT_EQ(left(), c.kept);
  }
  EXPECT_NE(metrics().find("\"event\":\"runtime.cleanup.completed\""), std::string::npos);
}

TEST_F(RuntimeCleanup, NonVersionEntriesAreInNeitherList) {
  lay({"1.0", "2.0"}, std::nullopt);
  write_file(versions() / "3.0", "a file named like a version");
  fs::create_directory_symlink(versions() / "1.0", versions() / "4.0");
  fs::create_directories(versions() / "5.0\\x");  // "\\" separates too: not one safe name
  auto r = cleanup_runtime_versions(manager, 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->removed_versions, (Names{"1.0", "2.0"}));
  EXPECT_TRUE(r->kept_versions.empty());
  EXPECT_TRUE(fs::is_regular_file(versions() / "3.0"));
  EXPECT_TRUE(fs::is_symlink(versions() / "4.0"));
  EXPECT_TRUE(fs::is_directory(versions() / "5.0\\x"));
}

TEST_F(RuntimeCleanup, NoVersionsFolderIsAnEmptySuccess) {
  auto r = cleanup_runtime_versions(manager, 1);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->kept_versions.empty());
  EXPECT_TRUE(r->removed_versions.empty());
}

// Failures are Install errors and delete nothing that was not already gone.
TEST_F(RuntimeCleanup, FailuresDeleteNothing) {
  lay({"1.0", "1.1"}, std::nullopt);
  fs::create_directories(runtime_current_pointer_name(layout));  // the pointer is a folder
  auto pointer_folder = cleanup_runtime_versions(manager, 0);
  ASSERT_FALSE(pointer_folder);
  EXPECT_EQ(pointer_folder.error().kind(), RuntimeManagerError::Kind::Install);
  EXPECT_EQ(pointer_folder.error().message().rfind("runtime install io error: ", 0), 0u)
      << pointer_folder.error().message();
  EXPECT_EQ(left(), (Names{"1.0", "1.1"}));
  const std::string m = metrics();
  EXPECT_NE(m.find("\"ok\":false"), std::string::npos) << m;

  fs::remove_all(layout.bundle_dir());
  write_file(versions(), "versions is a file");
  auto not_a_folder = cleanup_runtime_versions(manager, 0);
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error().message().rfind("runtime install io error: ", 0), 0u)
      << not_a_folder.error().message();
  EXPECT_TRUE(fs::is_regular_file(versions()));
}

}  // namespace
