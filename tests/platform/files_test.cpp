/*
 * Runs the platform file helpers against real files, links, pipes and locks and compares what they
 * return with what is left on disk. Tests build their input under the fixture's root(), and
 * failures are judged by the OS code the returned error carries. The two replace functions go
 * through one table, so both answer to the same expectations. The lock tests play both holder and
 * rival inside this process, with a thread where a request has to block. The write-behind tests
 * feed byte counts to wrote() and read the outcome of the background flushes from settle().
 */
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/result.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::platform {
namespace {

using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

namespace fs = std::filesystem;

using Platform =
    tarvo::testing::FreshHomeTest;  // one fixture class for the whole suite, shared by every file

// Both moves: the one that flushes its source first, and the one for a source its writer flushed.
struct ReplaceMove {
  const char* name;
  // Both functions share this signature, so one loop body can drive either of them; the name goes
  // into SCOPED_TRACE to tell which one failed.
  Status (*move)(const fs::path&, const fs::path&);
};
const ReplaceMove kReplaceMoves[] = {{"replace_file", replace_file}, {"replace_synced_file", replace_synced_file}};

// `dir` made, holding "src" ("new") to move over "dst" ("old").
fs::path source_over_destination(const fs::path& dir) {
  fs::create_directories(dir);
  write_text_file(dir / "src", "new");
  write_text_file(dir / "dst", "old");
  return dir;
}

TEST_F(Platform, ReplaceFileMovesOverAnExistingDestination) {
  for (const auto& [name, move] : kReplaceMoves) {
    SCOPED_TRACE(name);
    // Each move works in a directory named after itself, so the second round does not meet files
    // left by the first.
    const fs::path dir = source_over_destination(root() / name);
    ASSERT_TRUE(move(dir / "src", dir / "dst"));
    EXPECT_EQ(read_text_file(dir / "dst"), "new");
    EXPECT_FALSE(fs::exists(dir / "src"));

    // The destination may also be absent: whatever the move checks on an existing destination must
    // not turn a missing one into an error.
    write_text_file(dir / "src2", "fresh");
    ASSERT_TRUE(move(dir / "src2", dir / "missing"));
    EXPECT_EQ(read_text_file(dir / "missing"), "fresh");
  }
}

TEST_F(Platform, ReplaceFileRefusesAReadOnlyDestinationEvenAsRoot) {
  for (const auto& [name, move] : kReplaceMoves) {
    SCOPED_TRACE(name);
    const fs::path dir = source_over_destination(root() / name);
    // rename(2) asks for write permission on the directory and ignores the mode of the file it
    // replaces, so a bare rename would succeed here. The refusal has to come from a look at the
    // mode bits; access(2) would not do, since it grants root writing even on 0444.
    ASSERT_EQ(::chmod((dir / "dst").c_str(), 0444), 0);
    auto st = move(dir / "src", dir / "dst");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().os_code(), EACCES);
    // A refused move leaves both sides as they were, so the caller still has the source to retry
    // with.
    EXPECT_EQ(read_text_file(dir / "dst"), "old");
    EXPECT_EQ(read_text_file(dir / "src"), "new");
  }
}

TEST_F(Platform, ReplaceFileKeepsTheOsCodeOfAFailedRename) {
  for (const auto& [name, move] : kReplaceMoves) {
    SCOPED_TRACE(name);
    auto st = move(root() / "nope", root() / "dst");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().os_code(), ENOENT);
    EXPECT_TRUE(is_not_found(st.error()));
    // ENOENT is 2 on Linux, and the message has to carry that number as well as the error object.
    EXPECT_NE(st.error().message().find("os error 2"), std::string::npos);
  }
}

TEST_F(Platform, AttributesArePermissionBits) {
  write_text_file(root() / "f", "x");
  ASSERT_TRUE(set_file_attributes(root() / "f", 0640));
  auto attrs = file_attributes(root() / "f");
  ASSERT_TRUE(attrs);
  // The exact match means the file type is masked off: st_mode of this regular file is 0100640,
  // and 0640 remains.
  EXPECT_EQ(*attrs, 0640u);
  // 0640 contains the owner's write bit 0200, while 0444 has no write bit for anyone.
  EXPECT_FALSE(attributes_read_only(*attrs));
  EXPECT_TRUE(attributes_read_only(0444));
  EXPECT_FALSE(file_attributes(root() / "missing"));
}

TEST_F(Platform, WindowsErrorCodes) {
  struct Case {
    int os;
    int windows;
  };
  // On Linux EXDEV is 18 and becomes 17, EACCES is 13 and becomes 5, and EEXIST is 17 and becomes
  // 80. EIO stands for a code without a translation, which comes back unchanged.
  for (Case c : {Case{EXDEV, 17}, Case{ENOENT, 2}, Case{EACCES, 5}, Case{EEXIST, 80}, Case{EIO, EIO}})
    EXPECT_EQ(windows_error_code(c.os), c.windows) << c.os;
  EXPECT_TRUE(is_cross_device(os_error(EXDEV)));
  EXPECT_FALSE(is_cross_device(os_error(EEXIST)));  // errno 17 is not the Windows 17
}

TEST_F(Platform, RenameAcrossDevicesIsCrossDevice) {
  const fs::path shm = "/dev/shm";
  struct stat a, b;
  // A real EXDEV needs two mounted file systems, so the test is skipped when /dev/shm is absent or
  // shares its device number with root().
  if (::stat(shm.c_str(), &a) != 0 || ::stat(root().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second device";
  const fs::path src = shm / ("tarvo-xdev-" + root().filename().string());
  write_text_file(src, "x");
  std::error_code ec;
  fs::rename(src, root() / "moved", ec);
  // The source lies outside root(), so it is removed before the first assertion, which would
  // otherwise return early and leave it in /dev/shm.
  fs::remove(src);
  ASSERT_TRUE(ec);
  Error e = os_error(ec.value());
  EXPECT_TRUE(is_cross_device(e));
  EXPECT_EQ(windows_error_code(*e.os_code()), kWindowsNotSameDevice);
}

TEST_F(Platform, FinalPathResolvesLinksWithoutPrefix) {
  fs::create_directories(root() / "real" / "sub");
  fs::create_directory_symlink(root() / "real", root() / "link");
  auto p = final_path(root() / "link" / "sub");
  ASSERT_TRUE(p);
  // The expected path is resolved too, because root() may itself be reached through a link and
  // then differ from its final path.
  auto expected = final_path(root() / "real" / "sub");
  ASSERT_TRUE(expected);
  EXPECT_EQ(*p, *expected);
  // rfind with position 0 can match at the very start alone, which makes this a "does not begin
  // with" check.
  EXPECT_EQ(p->string().rfind("\\\\?\\", 0), std::string::npos);
  EXPECT_TRUE(p->is_absolute());
  EXPECT_FALSE(final_path(root() / "missing"));
}

TEST_F(Platform, ResolvedFileFindsOnlyRegularFilesThroughLinks) {
  write_text_file(root() / "real" / "a.txt", "abc");
  fs::create_directory_symlink(root() / "real", root() / "dirlink");
  fs::create_symlink(root() / "real" / "a.txt", root() / "filelink");
  fs::create_symlink(root() / "gone", root() / "dangling");
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  const fs::path real = final_path(root() / "real" / "a.txt").value();
  struct Row {
    fs::path given;
    bool found;
  };
  // The row that appends "" is a.txt with a trailing slash; such a path demands a directory, so
  // the regular file is not found by it.
  const Row rows[] = {
      {root() / "real" / "a.txt", true},
      {root() / "dirlink" / "a.txt", true},
      {root() / "filelink", true},
      {root() / "dirlink" / ".." / "real" / "a.txt", true},
      {root() / "real", false},
      {root() / "dangling", false},
      {root() / "missing", false},
      {root() / "real" / "a.txt" / "", false},
      // A pipe is never opened, so finding it cannot block.
      {root() / "pipe", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.given.string());
    auto file = ResolvedFile::find_regular(row.given);
    ASSERT_EQ(file.has_value(), row.found);
    if (!file) continue;
    EXPECT_EQ(file->final_path(), real);
    EXPECT_EQ(file->size(), 3u);
  }
}

TEST_F(Platform, ResolvedFileReadsTheFileItFoundEvenAfterThePathIsReplaced) {
  write_text_file(root() / "a.txt", "found");
  auto file = ResolvedFile::find_regular(root() / "a.txt");
  ASSERT_TRUE(file);
  write_text_file(root() / "b.txt", "swapped in");
  // After this rename the name a.txt leads to the other file, and the one found first has no name
  // left. Reading "found" below therefore works only if ResolvedFile holds on to the file itself
  // instead of opening the path again.
  ASSERT_TRUE(replace_file(root() / "b.txt", root() / "a.txt"));
  auto fd = file->open_for_reading();
  ASSERT_TRUE(fd) << fd.error().full_text();
  char buffer[32] = {};
  const ssize_t n = ::read(*fd, buffer, sizeof buffer);
  ::close(*fd);
  // read returns -1 on failure; the guard turns that into an empty string, where a plain cast
  // would give an enormous length.
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "found");
}

TEST_F(Platform, LinkCheckDoesNotFollow) {
  fs::create_directories(root() / "dir");
  fs::create_directory_symlink(root() / "dir", root() / "link");
  fs::create_symlink(root() / "gone", root() / "dangling");
  EXPECT_TRUE(is_symbolic_link(root() / "link"));
  // A check that followed the link would look for "gone", fail, and report no link here.
  EXPECT_TRUE(is_symbolic_link(root() / "dangling"));
  EXPECT_FALSE(is_symbolic_link(root() / "dir"));
  EXPECT_FALSE(is_symbolic_link(root() / "missing"));
}

TEST_F(Platform, RemoveTreeNeverFollowsLinks) {
  write_text_file(root() / "outside" / "keep.txt", "keep");
  write_text_file(root() / "tree" / "a" / "b.txt", "x");
  fs::create_directory_symlink(root() / "outside", root() / "tree" / "a" / "to_outside");
  fs::create_symlink(root() / "outside" / "keep.txt", root() / "tree" / "file_link");
  ASSERT_TRUE(remove_tree(root() / "tree"));
  // symlink_status does not follow links, so a dangling link left at this name would still count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "tree")));
  EXPECT_EQ(read_text_file(root() / "outside" / "keep.txt"), "keep");

  // A link given as the root is removed itself, not its target.
  fs::create_directory_symlink(root() / "outside", root() / "root_link");
  ASSERT_TRUE(remove_tree(root() / "root_link"));
  EXPECT_TRUE(fs::exists(root() / "outside" / "keep.txt"));

  // std::filesystem::remove_all treats a missing path as success with a count of 0; remove_tree
  // reports it as an error.
  auto missing = remove_tree(root() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
}

TEST_F(Platform, CreateNewRefusesAnExistingFile) {
  write_text_file(root() / "f", "old");
  auto f = File::create_new(root() / "f");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().os_code(), EEXIST);
  EXPECT_EQ(read_text_file(root() / "f"), "old");
}

// Classic fcntl record locks belong to the process and never conflict within it, so the refusals
// below need locks tied to each separate opening of the file.
TEST_F(Platform, FileLocksExcludeEachOtherWithinOneProcess) {
  const fs::path lock_file = root() / "x.lock";
  using K = FileLock::Kind;
  struct Case {
    K first;
    K second;
    std::uint64_t off1, len1, off2, len2;
    bool second_gets_it;
  };
  // Length 0 does not mean an empty range, since such rows still conflict. Offset 0 with length 10
  // covers bytes 0 to 9 and leaves byte 10 to the second lock; length 11 takes byte 10 too, so the
  // two overlap.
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
    // The result has two layers: the outer one fails on a system error, while the inner one is
    // empty when somebody else holds the range.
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

// Whether the kernel lists a lock request on `file` that waits for another holder ("->" in /proc/locks).
bool lock_request_waits(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  // An entry gives the file as major:minor:inode followed by a space. With the colon and the space
  // included, inode 123 matches neither 5123 nor 1234.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find(" -> ") != std::string::npos && line.find(inode) != std::string::npos) return true;
  return false;
}

TEST_F(Platform, BlockingLockWaitsForTheHolder) {
  const fs::path lock_file = root() / "y.lock";
  auto held = FileLock::acquire(lock_file, FileLock::Kind::Exclusive);
  ASSERT_TRUE(held);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto l = FileLock::acquire(lock_file, FileLock::Kind::Exclusive);
    got = l.has_value();
  });
  // The waiter's request is queued behind the holder (or it wrongly got the lock at once).
  const bool queued = test::wait_until([&] { return got.load() || lock_request_waits(lock_file); });
  // These are EXPECTs on purpose: an ASSERT would return while the thread is still joinable, and
  // destroying it then ends the program.
  EXPECT_TRUE(queued) << "the second request neither waited nor got the lock";
  EXPECT_FALSE(got.load()) << "granted while held";
  // The unlock must come before the join, because the waiter cannot finish while this lock is
  // held.
  held->unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
}

// A flush that failed in the background is reported by settle(): the system reports a failed write-back to
// one flush only, so the closing sync would not see it. A pipe cannot be flushed (EINVAL), a file can.
TEST_F(Platform, WriteBehindReportsWhatItsFlushesFound) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto file = File::create_truncate(root() / "big.bin");
  ASSERT_TRUE(file);
  const std::string piece(4096, 'x');
  struct Case {
    const char* name;
    int fd;
    bool flushable;
  };
  for (const Case& c : {Case{"file", file->native_handle(), true}, Case{"pipe", pipe_fds[1], false}}) {
    SCOPED_TRACE(c.name);
    WriteBehind behind(0, piece.size(), 0);  // a flush for every piece, each waited for
    std::uint64_t total = 0;
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(::write(c.fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      std::string drained(piece.size(), '\0');  // the pipe is emptied as it fills
      if (!c.flushable) {
        ASSERT_EQ(::read(pipe_fds[0], drained.data(), drained.size()), static_cast<ssize_t>(drained.size()));
      }
      total += piece.size();
      // wrote() takes the running total, not the size of the piece: 4096, 8192, 12288, then 16384.
      behind.wrote(c.fd, total);
    }
    auto settled = behind.settle();
    EXPECT_EQ(settled.has_value(), c.flushable);
    if (!settled) {
      EXPECT_EQ(settled.error().os_code(), EINVAL);
    }
  }
  EXPECT_EQ(fs::file_size(root() / "big.bin"), 4 * piece.size());
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// The writer may close its file as soon as it has handed the data over: a flush asked before the close
// still flushes that file, not whatever the handle's number names by the time the flush begins.
TEST_F(Platform, WriteBehindFlushesAFileItsWriterClosedMeanwhile) {
  const std::string piece(4096, 'y');
  // Whether the flush starts before or after the close depends on thread timing, so several rounds
  // give both orders a chance.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto file = File::create_truncate(root() / "closed.bin");
    ASSERT_TRUE(file);
    WriteBehind behind(0, piece.size(), 0);
    ASSERT_EQ(::write(file->native_handle(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    behind.wrote(file->native_handle(), piece.size());
    file->close();
    // The number is given again at once: a pipe, which no flush can flush (EINVAL).
    int pipe_fds[2];
    // The system hands out the lowest free descriptor number, so the pipe tends to receive the one
    // just closed. A flush that remembered the bare number would then hit the pipe and make
    // settle() fail.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    EXPECT_TRUE(behind.settle());
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
  }
}

}  // namespace
}  // namespace tarvo::platform
