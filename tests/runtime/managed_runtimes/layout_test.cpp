/*
 * Pins down the on-disk format of the runtime cache: the pointer file, the names of version
 * folders, the install record, the list of added commands and the exchange of a staged folder for
 * an installed one. The pointer holds the text versions/<version>, and that version must be usable
 * as a single folder name. Tests write or read the raw files themselves, so the reading and
 * writing functions are checked against fixed texts and not merely against each other.
 */
#include "runtime/managed_runtimes/layout.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/managed_runtimes/errors.h"
#include "runtime_fixture.h"
#include "support/test_home.h"

namespace {

using namespace tarvo::runtime::managed_runtimes;
using namespace tarvo::test::runtime_fixture;

class RuntimeLayoutTest : public ::testing::Test {
 protected:
  tarvo::testing::TempDir tmp;
  ManagedRuntimeLayout layout = *ManagedRuntimeLayout::create(tmp.path() / "cache");
  fs::path pointer() const { return runtime_current_pointer_name(layout); }
};

using RuntimeLayout = RuntimeLayoutTest;

TEST_F(RuntimeLayout, PointerTexts) {
  // Surrounding whitespace is trimmed, then the text must be versions/ followed by one segment.
  // Anything else reads as no current version, not as an error. "..x" is turned down although it
  // is an ordinary file name.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"versions/2025.1", "2025.1"}, {"versions/2025.1\r\n", "2025.1"}, {"  versions/x \n", "x"},
      {"versions/", std::nullopt},   {"versions/a/b", std::nullopt},     {"versions/..x", std::nullopt},
      {"versions\\2025.1", std::nullopt}, {"current/2025.1", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    write_file(pointer(), text);
    auto r = read_runtime_current_pointer(layout);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, expected) << text;
  }
  fs::remove(pointer());
  // The outer result says whether the read worked, the inner optional whether there is a version.
  // A missing file is a successful read without a version.
  auto missing = read_runtime_current_pointer(layout);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(RuntimeLayout, PointerIsWrittenWholeWithoutLineEnd) {
  ASSERT_TRUE(write_runtime_current_pointer(layout, pointer(), "2099.1"));
  EXPECT_EQ(read_file(pointer()), "versions/2099.1");
  EXPECT_FALSE(fs::exists(layout.bundle_dir() / "current.tmp"));
  // The second write goes over an existing pointer, which must be replaced in full.
  ASSERT_TRUE(write_runtime_current_pointer(layout, pointer(), "2099.2"));
  EXPECT_EQ(read_file(pointer()), "versions/2099.2");
}

TEST_F(RuntimeLayout, PointerThatIsAFolderIsRefusedAndKept) {
  fs::create_directories(pointer());
  auto r = write_runtime_current_pointer(layout, pointer(), "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "runtime install io error: current pointer path must be a file, got directory: " + pointer().string());
  EXPECT_TRUE(fs::is_directory(pointer()));
  auto read = read_runtime_current_pointer(layout);
  ASSERT_FALSE(read);
  // A folder in the pointer's place is a read error, unlike a missing or malformed pointer.
  // Callers can thus tell "nothing installed" from "cannot tell".
  EXPECT_EQ(read.error().message(),
            "runtime resolver is unavailable: failed to read runtime current pointer: Is a directory (os error 21)");
  EXPECT_FALSE(write_runtime_current_pointer(layout, tmp.path() / "elsewhere" / "current", "1"));
}

TEST_F(RuntimeLayout, VersionSegments) {
  // One trailing separator is tolerated, so "1.0/" names the same folder as "1.0".
  auto ok = runtime_version_field(layout, "1.0/");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, runtime_versions_dir(layout) / "1.0");
  // Both kinds of slash and the drive form are refused on every platform, because the version
  // becomes a folder name directly below the versions folder.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:", "/x", "\\x"}) {
    auto r = runtime_version_field(layout, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("runtime path version must be a safe path segment: ") + bad);
  }
  EXPECT_FALSE(ManagedRuntimeLayout::create("relative/root"));
  EXPECT_EQ(ManagedRuntimeLayout::create("relative/root").error().message(),
            "runtime cache root must be absolute: relative/root");
}

TEST_F(RuntimeLayout, InsideTheBundleIsComparedByComponent) {
  EXPECT_TRUE(ensure_inside_runtime_bundle(layout, layout.bundle_dir() / "versions" / "1"));
  fs::path sibling = layout.bundle_dir();
  // += appends text without a separator, so this folder's path begins with the bundle's whole path
  // as a string. A plain prefix comparison would accept it.
  sibling += "-evil";
  EXPECT_FALSE(ensure_inside_runtime_bundle(layout, sibling / "x"));
  EXPECT_FALSE(ensure_inside_runtime_bundle(layout, layout.bundle_dir() / ".." / "x"));
}

TEST_F(RuntimeLayout, InstallRecordIsSortedPrettyWithoutFinalNewline) {
  const std::string linux_text = install_record_text(RuntimePlatform::LinuxX64, "2099.1");
  EXPECT_NE(linux_text.back(), '\n');
  EXPECT_NE(linux_text.find("\"platform\": \"linux-x64\""), std::string::npos);
  EXPECT_NE(linux_text.find("\"node\": \"node/bin/node\""), std::string::npos);
  EXPECT_NE(linux_text.find("\"pythonSitePackages\": \"python/lib/python3.12/site-packages\""), std::string::npos);
  // Compares positions in the text, because parsing the JSON would lose the order of the keys.
  EXPECT_LT(linux_text.find("\"bundleVersion\""), linux_text.find("\"paths\""));
  EXPECT_LT(linux_text.find("\"runtimes\""), linux_text.find("\"source\""));
  const std::string win = install_record_text(RuntimePlatform::WindowsX64, "1");
  EXPECT_NE(win.find("\"platform\": \"win32-x64\""), std::string::npos);
  EXPECT_NE(win.find("\"node\": \"node/node.exe\""), std::string::npos);
  EXPECT_NE(win.find("\"pythonSitePackages\": \"python/Lib/site-packages\""), std::string::npos);
  auto doc = nlohmann::json::parse(win);
  // The record is built from the platform and the bundle version alone, so the single runtimes
  // carry "unknown" as their version.
  for (const char* rt : {"cloudflared", "node", "python", "uv"}) EXPECT_EQ(doc["runtimes"][rt]["version"], "unknown");
  EXPECT_EQ(doc["runtimes"]["node"]["binPaths"]["node"], "node/node.exe");
}

TEST_F(RuntimeLayout, ManagedCliCommands) {
  const fs::path v = tmp.path() / "v";
  for (const char* f : {"node/bin/node", "node/bin/npm", "node/bin/tsc", "node/tsc.cmd", "node/tsc.ps1",
                        "node/node.exe", "node/pnpm.CMD"})
    write_file(v / f, "x");
  fs::create_directories(v / "node" / "bin" / "folder");
  // The three tsc files count as one command, with lower-case .cmd and .ps1 cut off. Upper-case
  // .CMD is kept as part of the name. node, npm and node.exe are not listed, nor is the subfolder.
  EXPECT_EQ(list_managed_cli_commands(v), (std::vector<std::string>{"pnpm.CMD", "tsc"}));
  // Adds t1000 to t1129, which makes 132 names with the two from before, so the limit of 128 takes
  // effect.
  for (int i = 0; i < 130; ++i) write_file(v / "node" / "bin" / ("t" + std::to_string(1000 + i)), "x");
  auto many = list_managed_cli_commands(v);
  ASSERT_EQ(many.size(), 128u);
  EXPECT_EQ(many.front(), "pnpm.CMD");
  EXPECT_TRUE(std::is_sorted(many.begin(), many.end()));
}

TEST_F(RuntimeLayout, SwapKeepsABackupAndClearsAStaleOne) {
  const fs::path target = runtime_versions_dir(layout) / "1";
  const fs::path staged = runtime_staging_dir(layout) / "1";
  write_file(target / "old", "old");
  write_file(staged / "new", "new");
  // A backup left by an earlier swap must be cleared first. Otherwise it would block the move of
  // the old folder or mix its files into the new backup.
  write_file(runtime_staging_dir(layout) / "1.previous" / "stale", "stale");
  auto r = swap_runtime_version_dir(layout, staged, target);
  ASSERT_TRUE(r) << r.error().message();
  // The inner value is the backup's path, set here because a target folder existed before the
  // swap.
  ASSERT_TRUE(*r);
  EXPECT_TRUE(fs::exists(target / "new"));
  EXPECT_TRUE(fs::exists(**r / "old"));
  EXPECT_FALSE(fs::exists(**r / "stale"));
}

}  // namespace
