#include "platform/files.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "storage/storage_test_env.h"

namespace tarvo::platform {
namespace {

namespace fs = std::filesystem;
using storage::test::StorageTest;

using Platform = StorageTest;  // one fixture class for the whole suite, shared by every file

TEST_F(Platform, ReplaceFileMovesOverAnExistingDestination) {
  write(base_ / "src", "new");
  write(base_ / "dst", "old");
  ASSERT_TRUE(replace_file(base_ / "src", base_ / "dst"));
  EXPECT_EQ(read(base_ / "dst"), "new");
  EXPECT_FALSE(fs::exists(base_ / "src"));

  write(base_ / "src2", "fresh");
  ASSERT_TRUE(replace_file(base_ / "src2", base_ / "missing"));
  EXPECT_EQ(read(base_ / "missing"), "fresh");
}

TEST_F(Platform, ReplaceFileRefusesAReadOnlyDestinationEvenAsRoot) {
  write(base_ / "src", "new");
  write(base_ / "dst", "old");
  ASSERT_EQ(::chmod((base_ / "dst").c_str(), 0444), 0);
  auto st = replace_file(base_ / "src", base_ / "dst");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().os_code(), EACCES);
  EXPECT_EQ(read(base_ / "dst"), "old");
  EXPECT_EQ(read(base_ / "src"), "new");
}

TEST_F(Platform, ReplaceFileKeepsTheOsCodeOfAFailedRename) {
  auto st = replace_file(base_ / "nope", base_ / "dst");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().os_code(), ENOENT);
  EXPECT_TRUE(is_not_found(st.error()));
  EXPECT_NE(st.error().message().find("os error 2"), std::string::npos);
}

TEST_F(Platform, AttributesArePermissionBits) {
  write(base_ / "f", "x");
  ASSERT_TRUE(set_file_attributes(base_ / "f", 0640));
  auto attrs = file_attributes(base_ / "f");
  ASSERT_TRUE(attrs);
  EXPECT_EQ(*attrs, 0640u);
  EXPECT_FALSE(attributes_read_only(*attrs));
  EXPECT_TRUE(attributes_read_only(0444));
  EXPECT_FALSE(file_attributes(base_ / "missing"));
}

TEST_F(Platform, WindowsErrorCodes) {
  struct Case {
    int os;
    int windows;
  };
  for (Case c : {Case{EXDEV, 17}, Case{ENOENT, 2}, Case{EACCES, 5}, Case{EEXIST, 80}, Case{EIO, EIO}})
    EXPECT_EQ(windows_error_code(c.os), c.windows) << c.os;
  EXPECT_TRUE(is_cross_device(os_error(EXDEV)));
  EXPECT_FALSE(is_cross_device(os_error(EEXIST)));  // errno 17 is not the Windows 17
}

TEST_F(Platform, RenameAcrossDevicesIsCrossDevice) {
  const fs::path shm = "/dev/shm";
  struct stat a, b;
  if (::stat(shm.c_str(), &a) != 0 || ::stat(base_.c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second device";
  const fs::path src = shm / ("tarvo-xdev-" + base_.filename().string());
  write(src, "x");
  std::error_code ec;
  fs::rename(src, base_ / "moved", ec);
  fs::remove(src);
  ASSERT_TRUE(ec);
  Error e = os_error(ec.value());
  EXPECT_TRUE(is_cross_device(e));
  EXPECT_EQ(windows_error_code(*e.os_code()), kWindowsNotSameDevice);
}

TEST_F(Platform, FinalPathResolvesLinksWithoutPrefix) {
  fs::create_directories(base_ / "real" / "sub");
  fs::create_directory_symlink(base_ / "real", base_ / "link");
  auto p = final_path(base_ / "link" / "sub");
  ASSERT_TRUE(p);
  auto expected = final_path(base_ / "real" / "sub");
  ASSERT_TRUE(expected);
  EXPECT_EQ(*p, *expected);
  EXPECT_EQ(p->string().rfind("\\\\?\\", 0), std::string::npos);
  EXPECT_TRUE(p->is_absolute());
  EXPECT_FALSE(final_path(base_ / "missing"));
}

TEST_F(Platform, LinkCheckDoesNotFollow) {
  fs::create_directories(base_ / "dir");
  fs::create_directory_symlink(base_ / "dir", base_ / "link");
  fs::create_symlink(base_ / "gone", base_ / "dangling");
  EXPECT_TRUE(is_symbolic_link(base_ / "link"));
  EXPECT_TRUE(is_symbolic_link(base_ / "dangling"));
  EXPECT_FALSE(is_symbolic_link(base_ / "dir"));
  EXPECT_FALSE(is_symbolic_link(base_ / "missing"));
}

TEST_F(Platform, RemoveTreeNeverFollowsLinks) {
  write(base_ / "outside" / "keep.txt", "keep");
  write(base_ / "tree" / "a" / "b.txt", "x");
  fs::create_directory_symlink(base_ / "outside", base_ / "tree" / "a" / "to_outside");
  fs::create_symlink(base_ / "outside" / "keep.txt", base_ / "tree" / "file_link");
  ASSERT_TRUE(remove_tree(base_ / "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "tree")));
  EXPECT_EQ(read(base_ / "outside" / "keep.txt"), "keep");

  // A link given as the root is removed itself, not its target.
  fs::create_directory_symlink(base_ / "outside", base_ / "root_link");
  ASSERT_TRUE(remove_tree(base_ / "root_link"));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "keep.txt"));

  auto missing = remove_tree(base_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
}

TEST_F(Platform, CreateNewRefusesAnExistingFile) {
  write(base_ / "f", "old");
  auto f = File::create_new(base_ / "f");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().os_code(), EEXIST);
  EXPECT_EQ(read(base_ / "f"), "old");
}

TEST_F(Platform, FileLocksExcludeEachOtherWithinOneProcess) {
  const fs::path lock_file = base_ / "x.lock";
  using K = FileLock::Kind;
  struct Case {
    K first;
    K second;
    std::uint64_t off1, len1, off2, len2;
    bool second_gets_it;
  };
  const Case cases[] = {
      {K::Exclusive, K::Exclusive, 0, 0, 0, 0, false},    {K::Exclusive, K::Shared, 0, 0, 0, 0, false},
      {K::Shared, K::Exclusive, 0, 0, 0, 0, false},       {K::Shared, K::Shared, 0, 0, 0, 0, true},
      {K::Exclusive, K::Exclusive, 0, 10, 10, 10, true},  // disjoint ranges
      {K::Exclusive, K::Exclusive, 0, 11, 10, 10, false},
  };
  for (const Case& c : cases) {
    auto first = FileLock::acquire(lock_file, c.first, c.off1, c.len1);
    ASSERT_TRUE(first);
    auto second = FileLock::try_acquire(lock_file, c.second, c.off2, c.len2);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->has_value(), c.second_gets_it);
    first->unlock();
    if (!second->has_value()) {
      auto again = FileLock::try_acquire(lock_file, c.second, c.off2, c.len2);
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->has_value()) << "released lock still held";
    }
  }
}

TEST_F(Platform, BlockingLockWaitsForTheHolder) {
  const fs::path lock_file = base_ / "y.lock";
  auto held = FileLock::acquire(lock_file, FileLock::Kind::Exclusive);
  ASSERT_TRUE(held);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto l = FileLock::acquire(lock_file, FileLock::Kind::Exclusive);
    got = l.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  held->unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace tarvo::platform
