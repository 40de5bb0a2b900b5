/*
 * Checks saving a local file under another path, with real files in a temporary directory. The
 * tests cover replacing a file, creating parent folders, keeping the holes of a sparse file,
 * leaving a file alone when source and destination are the same, and the order in which bad
 * arguments are refused. Results are judged by contents, mode and allocated blocks, and success
 * returns the destination as the caller wrote it.
 */
#include "server/save_file_as.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_home.h"

namespace tarvo::server {
namespace {

namespace fs = std::filesystem;

// Binary mode gives the bytes unchanged. A file that cannot be opened reads as an empty string.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class LocalSaveAsCopy : public ::testing::Test {
 protected:
  LocalSaveAsCopy() {
    std::ofstream(src_) << "source bytes";
    fs::create_directory(dir_.path() / "folder");
  }
  tarvo::testing::TempDir dir_;
  fs::path src_ = dir_.path() / "a.txt";
};

TEST_F(LocalSaveAsCopy, CopiesReplacesAndCreatesParents) {
  // The old text has 28 bytes and the source 12, so a copy that wrote over it without shortening
  // the file would leave a visible tail.
  std::ofstream(dir_.path() / "old.txt") << "old contents that are longer";
  fs::create_symlink(src_, dir_.path() / "link.txt");
  struct Row {
    const char* name;
    fs::path destination;
  };
  const Row rows[] = {{"a new file", dir_.path() / "b.txt"},
                      {"an existing file is replaced", dir_.path() / "old.txt"},
                      {"missing parents are created", dir_.path() / "x" / "y" / "c.txt"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto saved = save_local_file_as(src_.string(), r.destination.string());
    ASSERT_TRUE(saved) << saved.error().message();
    // The destination comes back in the caller's own spelling.
    EXPECT_EQ(*saved, r.destination.string());
    EXPECT_EQ(read(r.destination), "source bytes");
  }
  // No temporary sibling stays behind.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
}

// A sparse file is copied as its data: holes stay holes, the length and every byte are the same.
TEST_F(LocalSaveAsCopy, SparseFileKeepsItsHoles) {
  const fs::path sparse = dir_.path() / "sparse.img";
  constexpr off_t kLength = off_t{256} << 20;
  // Data lies at the start, at 100 MiB and in the last four bytes, so the copy has to handle a
  // hole between data as well as data that ends exactly at the file's length.
  const std::pair<off_t, std::string> pieces[] = {
      {0, "head"}, {off_t{100} << 20, "middle"}, {kLength - 4, "tail"}};
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    ASSERT_GE(fd, 0);
    // Extending the file first sets its length without writing data; the later writes then fill
    // just their own places.
    ASSERT_EQ(::ftruncate(fd, kLength), 0);
    for (const auto& [at, bytes] : pieces)
      ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  struct stat source {};
  ASSERT_EQ(::stat(sparse.c_str(), &source), 0);
  // st_blocks counts units of 512 bytes. The source must occupy less than 64 MiB of its 256,
  // otherwise the comparison of blocks below would prove nothing.
  ASSERT_LT(source.st_blocks * 512, kLength / 4) << "this file system keeps no holes";

  const fs::path copy = dir_.path() / "out" / "copy.img";
  auto saved = save_local_file_as(sparse.string(), copy.string());
  ASSERT_TRUE(saved) << saved.error().message();
  struct stat copied {};
  ASSERT_EQ(::stat(copy.c_str(), &copied), 0);
  EXPECT_EQ(copied.st_size, kLength);
  // The 64 extra blocks allow 32 KiB for differences in how the file system allocates the copy.
  EXPECT_LE(copied.st_blocks, source.st_blocks + 64) << "the holes were filled";
  // The source was created with 0640, and the mask also covers the set-id and sticky bits, so the
  // copy may not gain any of them.
  EXPECT_EQ(copied.st_mode & 07777, 0640u);
  const int fd = ::open(copy.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (const auto& [at, bytes] : pieces) {
    std::string got(bytes.size(), '\0');
    ASSERT_EQ(::pread(fd, got.data(), got.size(), at), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, bytes) << at;
  }
  // Filled with x beforehand, so the zeros can only come from the read. The offset of 50 MiB lies
  // in the hole between the first two pieces.
  std::string zeros(4096, 'x');
  ASSERT_EQ(::pread(fd, zeros.data(), zeros.size(), off_t{50} << 20), 4096);
  EXPECT_EQ(zeros, std::string(4096, '\0'));
  ::close(fd);
}

TEST_F(LocalSaveAsCopy, TheSameFileIsNotCopiedOntoItself) {
  fs::create_symlink(src_, dir_.path() / "link.txt");
  // Three spellings of one file: its own path, a symbolic link, and a detour through a folder that
  // the fixture created. Comparing the path strings would miss the last two, and opening the
  // destination for replacement could then destroy the source.
  for (const fs::path& same : {src_, dir_.path() / "link.txt", dir_.path() / "folder" / ".." / "a.txt"}) {
    SCOPED_TRACE(same.string());
    auto saved = save_local_file_as(src_.string(), same.string());
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, same.string());
    EXPECT_EQ(read(src_), "source bytes");
  }
  // Through the link as the source, too.
  EXPECT_TRUE(save_local_file_as((dir_.path() / "link.txt").string(), src_.string()));
  EXPECT_EQ(read(src_), "source bytes");
}

TEST_F(LocalSaveAsCopy, RefusalsInTheirOrder) {
  const std::string folder = (dir_.path() / "folder").string();
  const std::string missing = (dir_.path() / "missing.txt").string();
  struct Row {
    std::string source, destination, message;
  };
  // Rows two and three also have a relative destination, which is an error of its own. The message
  // about the source shows that the source is checked first. The last two rows have a good source
  // and so reach the checks of the destination.
  const Row rows[] = {
      {"a.txt", "/tmp/x", "文件路径必须是绝对路径：a.txt"},
      {folder, "out.txt", "目标不是普通文件：" + folder},  // the source is checked first
      {missing, "out.txt", "路径不可用：" + missing + "。系统返回："},
      {src_.string(), "out.txt", "保存目标必须是绝对路径：out.txt"},
      {src_.string(), folder, "保存目标是目录，不能覆盖：" + folder},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.source + " -> " + r.destination);
    auto saved = save_local_file_as(r.source, r.destination);
    ASSERT_FALSE(saved);
    // A prefix is compared because the message for a missing path continues with text from the
    // system.
    EXPECT_TRUE(saved.error().message().starts_with(r.message)) << saved.error().message();
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "out.txt"));
}

}  // namespace
}  // namespace tarvo::server
