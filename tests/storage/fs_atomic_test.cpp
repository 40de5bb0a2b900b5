/*
 * Exercises the file helpers on a real file system: the atomic write, the removal of a folder tree
 * and the reading of UTF-8 text. The write goes through a temporary with .tmp. in its name, beside
 * the destination, and then replaces the destination in one step. Tests therefore look at the
 * result and at the folder, where no temporary may remain after success or failure. Some failures
 * are provoked with real obstacles, others through a process-wide limit or fault that has to be
 * undone before the next case.
 */
#include "storage/fs_atomic.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "storage/text_io.h"
#include "support/test_home.h"

namespace tarvo::storage {
namespace {

using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

namespace fs = std::filesystem;

// Runs each test below a fresh home. names_containing is the leftover check: searching a folder
// for .tmp. must find nothing once a write has returned.
class AtomicWrite : public tarvo::testing::FreshHomeTest {
 protected:
  // Names in a folder that contain `part`.
  static std::vector<std::string> names_containing(const fs::path& dir, const std::string& part) {
    std::vector<std::string> out;
    for (auto& name : tarvo::testing::list_dir(dir))
      if (name.find(part) != std::string::npos) out.push_back(std::move(name));
    return out;
  }
};

TEST_F(AtomicWrite, WritesNewFilesAndCreatesTheFolderChain) {
  const fs::path dest = root() / "a" / "b" / "c.json";
  ASSERT_TRUE(write_atomic(dest, "{\"x\":1}"));
  EXPECT_EQ(read_text_file(dest), "{\"x\":1}");
  // Empty content is still a write: the old text goes and the file stays, with length zero.
  ASSERT_TRUE(write_atomic(dest, ""));
  EXPECT_TRUE(fs::exists(dest));
  EXPECT_EQ(read_text_file(dest), "");
  EXPECT_TRUE(names_containing(dest.parent_path(), ".tmp.").empty());
}

TEST_F(AtomicWrite, BareFileNameGoesToTheWorkingFolder) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(root());
  auto st = write_atomic("bare.txt", "hello");
  // The working folder belongs to the whole process, so it is restored before the ASSERT, which
  // would leave the test early on failure.
  fs::current_path(old_cwd);
  ASSERT_TRUE(st);
  EXPECT_EQ(read_text_file(root() / "bare.txt"), "hello");
  EXPECT_TRUE(names_containing(root(), ".tmp.").empty());
}

TEST_F(AtomicWrite, KeepsTheDestinationsAttributes) {
  const fs::path dest = root() / "keep_mode";
  write_text_file(dest, "old");
  // 0604 is a mode a new file would hardly get by itself (a umask of 022 gives 0644 at most), so
  // finding it afterwards shows it was carried over to the replacing file. The mask 07777 below
  // removes the file type bits.
  ASSERT_EQ(::chmod(dest.c_str(), 0604), 0);
  ASSERT_TRUE(write_atomic(dest, "new"));
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(read_text_file(dest), "new");
}

// Each step made to fail for real where the file system allows it, through the test hook otherwise;
// the destination keeps its content and no temporary file stays beside it.
TEST_F(AtomicWrite, EveryFailingStepLeavesTheOldFileAndNoTemporary) {
  // prefix is how the error message must begin, which tells the failing step. arm and disarm
  // surround the call to write_atomic and may be null when prepare alone causes the failure.
  struct Case {
    std::string name;
    std::string prefix;
    std::function<fs::path(const fs::path& dir)> prepare;  // returns the destination
    std::function<void()> arm;
    std::function<void()> disarm;
  };
  // Static so that the lambdas without captures can use it: arm of the write case stores the limit
  // here and disarm puts it back.
  static rlimit saved;
  const std::string big(4096, 'z');
  std::vector<Case> cases = {
      {"parent", "create parent: ",
       [&](const fs::path& dir) {
         // A regular file in the middle of the path makes creating the folders fail. There is no
         // old destination in this case.
         write_text_file(dir / "blocker", "file where the folder should be");
         return dir / "blocker" / "sub" / "f.json";
       },
       nullptr, nullptr},
      {"create", "create tmp: ",
       [&](const fs::path& dir) {
         // Fits as a name, but not with ".tmp." and 32 digits appended.
         fs::path dest = dir / std::string(240, 'n');
         // The temporary's name would need 240 + 5 + 32 = 277 bytes, above the usual limit of 255.
         write_text_file(dest, "old");
         return dest;
       },
       nullptr, nullptr},
      {"write", "write tmp: ",
       [&](const fs::path& dir) {
         write_text_file(dir / "f.json", "old");
         return dir / "f.json";
       },
       [] {
         ::signal(SIGXFSZ, SIG_IGN);
         ::getrlimit(RLIMIT_FSIZE, &saved);
         // The 4096 bytes of big exceed the limit of 100, so the write fails. SIGXFSZ is ignored
         // because its default action would end the test process. Only the soft limit is lowered,
         // so it can be raised again without privileges.
         rlimit small = saved;
         small.rlim_cur = 100;
         ::setrlimit(RLIMIT_FSIZE, &small);
       },
       [] { ::setrlimit(RLIMIT_FSIZE, &saved); }},
      {"sync", "sync tmp: ",
       [&](const fs::path& dir) {
         write_text_file(dir / "f.json", "old");
         return dir / "f.json";
       },
       [] { testing::set_write_atomic_fault(testing::AtomicWriteStep::Sync, EIO); },
       [] { testing::set_write_atomic_fault(std::nullopt); }},
      {"preserve", "preserve permissions: ",
       [&](const fs::path& dir) {
         write_text_file(dir / "f.json", "old");
         return dir / "f.json";
       },
       [] { testing::set_write_atomic_fault(testing::AtomicWriteStep::PreservePermissions, EPERM); },
       [] { testing::set_write_atomic_fault(std::nullopt); }},
      {"replace", "replace tmp \xE2\x86\x92 ",
       [&](const fs::path& dir) {
         // On POSIX a rename needs rights on the folder and ignores the target's mode, so the
         // refusal of a read-only destination has to come from write_atomic itself.
         write_text_file(dir / "f.json", "old");
         ::chmod((dir / "f.json").c_str(), 0444);
         return dir / "f.json";
       },
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root() / c.name;
    fs::create_directories(dir);
    const fs::path dest = c.prepare(dir);
    const bool existed = fs::exists(dest);
    if (c.arm) c.arm();
    auto st = write_atomic(dest, big);
    // Undone before the first ASSERT, which could otherwise leave the limit or the fault active
    // for later tests.
    if (c.disarm) c.disarm();
    ASSERT_FALSE(st);
    // rfind with position 0 is a test for the beginning of the text. The causes checked next carry
    // what lies beneath the named step.
    EXPECT_EQ(st.error().message().rfind(c.prefix, 0), 0u) << st.error().full_text();
    EXPECT_FALSE(st.error().causes().empty());
    if (existed) {
      EXPECT_EQ(read_text_file(dest), "old");
    }
    EXPECT_TRUE(names_containing(dir, ".tmp.").empty());
  }
}

TEST_F(AtomicWrite, ReplaceErrorNamesTheDestinationAndKeepsTheOsCode) {
  const fs::path dest = root() / "ro.json";
  write_text_file(dest, "old");
  ::chmod(dest.c_str(), 0444);
  auto st = write_atomic(dest, "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "replace tmp \xE2\x86\x92 " + dest.string());
  EXPECT_EQ(st.error().os_code(), EACCES);
}

TEST_F(AtomicWrite, ConcurrentWritersNeverLeaveAMixedFile) {
  const fs::path dest = root() / "shared.txt";
  const std::string a(100000, 'a');
  const std::string b(100000, 'b');
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // Threads 1 and 3 write a, threads 0 and 2 write b, 20 times each. All share one
      // destination, so their temporaries must not get in each other's way.
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(write_atomic(dest, i % 2 ? a : b));
    });
  for (int r = 0; r < 200; ++r) {
    std::string now = read_text_file(dest);
    // Reading starts before the first write may have landed, so an empty result is passed over.
    // Any other text must be one writer's whole content.
    if (!now.empty()) {
      EXPECT_TRUE(now == a || now == b);
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(names_containing(root(), ".tmp.").empty());
}

TEST_F(AtomicWrite, RemoveDirAllWithRetry) {
  write_text_file(root() / "tree" / "a" / "b.txt", "x");
  ASSERT_TRUE(remove_dir_all_with_retry(root() / "tree"));
  EXPECT_FALSE(fs::exists(root() / "tree"));
  // A tree that is already gone counts as removed. The path through a regular file below is
  // different and keeps its ENOTDIR.
  EXPECT_TRUE(remove_dir_all_with_retry(root() / "never-existed"));

  // A failure that persists: the path goes through a file, so every attempt fails the same way.
  write_text_file(root() / "file", "x");
  auto st = remove_dir_all_with_retry(root() / "file" / "sub");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().os_code(), ENOTDIR);
}

TEST_F(AtomicWrite, ReadTextFile) {
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  };
  // C3 announces a second byte that the bracket is not, and ED A0 80 would encode the surrogate
  // U+D800, which UTF-8 forbids. Both make the read fail instead of being replaced.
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
    const fs::path f = root() / ("t" + std::to_string(i++));
    write_text_file(f, c.bytes);
    // Qualified because the unqualified name means the test helper brought in by the using
    // declaration above.
    auto got = storage::read_text_file(f);
    ASSERT_EQ(got.has_value(), c.text.has_value()) << c.bytes;
    if (got) {
      EXPECT_EQ(*got, *c.text);
    }
  }
  // A missing file is a failure, unlike the empty file above, which gives an empty text.
  EXPECT_FALSE(storage::read_text_file(root() / "missing"));
}

}  // namespace
}  // namespace tarvo::storage
