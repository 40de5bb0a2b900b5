#include "storage/fs_atomic.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "storage/storage_test_env.h"
#include "storage/text_io.h"

namespace tarvo::storage {
namespace {

namespace fs = std::filesystem;

class AtomicWrite : public test::StorageTest {};

TEST_F(AtomicWrite, WritesNewFilesAndCreatesTheFolderChain) {
  const fs::path dest = base_ / "a" / "b" / "c.json";
  ASSERT_TRUE(write_atomic(dest, "{\"x\":1}"));
  EXPECT_EQ(read(dest), "{\"x\":1}");
  ASSERT_TRUE(write_atomic(dest, ""));
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_EQ(read(dest), "");
  EXPECT_TRUE(names_containing(dest.parent_path(), ".tmp.").empty());
}

TEST_F(AtomicWrite, BareFileNameGoesToTheWorkingFolder) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(base_);
  auto st = write_atomic("bare.txt", "hello");
  fs::current_path(old_cwd);
  ASSERT_TRUE(st);
  EXPECT_EQ(read(base_ / "bare.txt"), "hello");
  EXPECT_TRUE(names_containing(base_, ".tmp.").empty());
}

TEST_F(AtomicWrite, KeepsTheDestinationsAttributes) {
  const fs::path dest = base_ / "keep_mode";
  write(dest, "old");
  ASSERT_EQ(::chmod(dest.c_str(), 0604), 0);
  ASSERT_TRUE(write_atomic(dest, "new"));
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(read(dest), "new");
}

// Each step made to fail for real where the file system allows it, through the test hook otherwise;
// the destination keeps its content and no temporary file stays beside it.
TEST_F(AtomicWrite, EveryFailingStepLeavesTheOldFileAndNoTemporary) {
  struct Case {
    std::string name;
    std::string prefix;
    std::function<fs::path(const fs::path& dir)> prepare;  // returns the destination
    std::function<void()> arm;
    std::function<void()> disarm;
  };
  static rlimit saved;
  const std::string big(4096, 'z');
  std::vector<Case> cases = {
      {"parent", "create parent: ",
       [&](const fs::path& dir) {
         write(dir / "blocker", "file where the folder should be");
         return dir / "blocker" / "sub" / "f.json";
       },
       nullptr, nullptr},
      {"create", "create tmp: ",
       [&](const fs::path& dir) {
         // Fits as a name, but not with ".tmp." and 32 digits appended.
         fs::path dest = dir / std::string(240, 'n');
         write(dest, "old");
         return dest;
       },
       nullptr, nullptr},
      {"write", "write tmp: ",
       [&](const fs::path& dir) {
         write(dir / "f.json", "old");
         return dir / "f.json";
       },
       [] {
         ::signal(SIGXFSZ, SIG_IGN);
         ::getrlimit(RLIMIT_FSIZE, &saved);
         rlimit small = saved;
         small.rlim_cur = 100;
         ::setrlimit(RLIMIT_FSIZE, &small);
       },
       [] { ::setrlimit(RLIMIT_FSIZE, &saved); }},
      {"sync", "sync tmp: ",
       [&](const fs::path& dir) {
         write(dir / "f.json", "old");
         return dir / "f.json";
       },
       [] { testing::set_write_atomic_fault(testing::AtomicWriteStep::Sync, EIO); },
       [] { testing::set_write_atomic_fault(std::nullopt); }},
      {"preserve", "preserve permissions: ",
       [&](const fs::path& dir) {
         write(dir / "f.json", "old");
         return dir / "f.json";
       },
       [] { testing::set_write_atomic_fault(testing::AtomicWriteStep::PreservePermissions, EPERM); },
       [] { testing::set_write_atomic_fault(std::nullopt); }},
      {"replace", "replace tmp \xE2\x86\x92 ",
       [&](const fs::path& dir) {
         write(dir / "f.json", "old");
         ::chmod((dir / "f.json").c_str(), 0444);
         return dir / "f.json";
       },
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = base_ / c.name;
    fs::create_directories(dir);
    const fs::path dest = c.prepare(dir);
    const bool existed = fs::exists(dest);
    if (c.arm) c.arm();
    auto st = write_atomic(dest, big);
    if (c.disarm) c.disarm();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.prefix, 0), 0u) << st.error().full_text();
    EXPECT_FALSE(st.error().causes().empty());
    if (existed) {
      EXPECT_EQ(read(dest), "old");
    }
    EXPECT_TRUE(names_containing(dir, ".tmp.").empty());
  }
}

TEST_F(AtomicWrite, ReplaceErrorNamesTheDestinationAndKeepsTheOsCode) {
  const fs::path dest = base_ / "ro.json";
  write(dest, "old");
  ::chmod(dest.c_str(), 0444);
  auto st = write_atomic(dest, "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "replace tmp \xE2\x86\x92 " + dest.string());
  EXPECT_EQ(st.error().os_code(), EACCES);
}

TEST_F(AtomicWrite, ConcurrentWritersNeverLeaveAMixedFile) {
  const fs::path dest = base_ / "shared.txt";
  const std::string a(100000, 'a');
  const std::string b(100000, 'b');
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(write_atomic(dest, i % 2 ? a : b));
    });
  for (int r = 0; r < 200; ++r) {
    std::string now = read(dest);
    if (!now.empty()) {
      EXPECT_TRUE(now == a || now == b);
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(names_containing(base_, ".tmp.").empty());
}

TEST_F(AtomicWrite, RemoveDirAllWithRetry) {
  write(base_ / "tree" / "a" / "b.txt", "x");
  ASSERT_TRUE(remove_dir_all_with_retry(base_ / "tree"));
  EXPECT_FALSE(fs::exists(base_ / "tree"));
  EXPECT_TRUE(remove_dir_all_with_retry(base_ / "never-existed"));

  // A failure that persists: the path goes through a file, so every attempt fails the same way.
  write(base_ / "file", "x");
  auto st = remove_dir_all_with_retry(base_ / "file" / "sub");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().os_code(), ENOTDIR);
}

TEST_F(AtomicWrite, ReadTextFile) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"plain", std::string("plain")},
      {"\xEF\xBB\xBFwith bom", std::string("with bom")},
      {"\xEF\xBB\xBF\xEF\xBB\xBFtwo", std::string("\xEF\xBB\xBFtwo")},  // only one is dropped
      {"", std::string("")},
      {"bad \xC3(", std::nullopt},
      {"\xED\xA0\x80 surrogate", std::nullopt},
  };
  int i = 0;
  for (const Case& c : cases) {
    const fs::path f = base_ / ("t" + std::to_string(i++));
    write(f, c.bytes);
    auto got = read_text_file(f);
    ASSERT_EQ(got.has_value(), c.text.has_value()) << c.bytes;
    if (got) {
      EXPECT_EQ(*got, *c.text);
    }
  }
  EXPECT_FALSE(read_text_file(base_ / "missing"));
}

}  // namespace
}  // namespace tarvo::storage
