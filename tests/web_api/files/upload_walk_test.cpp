#include "web_api/files/upload_walk.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::web_api {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

std::set<std::string> as_set(const std::vector<fs::path>& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) out.insert(p.string());
  return out;
}

// uploads/a/b/{c,d}.png, uploads/top.txt, an empty folder and four links.
struct UploadTree {
  UploadTree() {
    write_file(uploads_ / "a" / "b" / "c.png");
    write_file(uploads_ / "a" / "b" / "d.png");
    write_file(uploads_ / "top.txt");
    fs::create_directories(uploads_ / "empty");
    fs::create_symlink("top.txt", uploads_ / "file-link");               // a link to a file is a file
    fs::create_symlink("missing.png", uploads_ / "dangling");            // names nothing
    fs::create_symlink("self-loop", uploads_ / "self-loop");             // names itself
    fs::create_directory_symlink("../..", uploads_ / "a" / "b" / "up");  // back to the uploads folder
  }
  testing::TempDir temp_;
  fs::path uploads_ = temp_.path() / "uploads";
};

TEST(UploadWalk, EveryRegularFileIsListedRelativeToTheBase) {
  UploadTree tree;
  const fs::path& uploads_ = tree.uploads_;
  [[maybe_unused]] const fs::path root = tree.temp_.path();
  std::vector<fs::path> out;
  ASSERT_TRUE(collect_upload_files(uploads_, uploads_, out));
  EXPECT_EQ(as_set(out), (std::set<std::string>{"a/b/c.png", "a/b/d.png", "file-link", "top.txt"}));
  EXPECT_EQ(out.size(), 4u) << "a file was listed twice: the folder link was followed";
  // A subfolder's files come where the subfolder was met.
  auto c = std::find(out.begin(), out.end(), fs::path("a/b/c.png"));
  auto d = std::find(out.begin(), out.end(), fs::path("a/b/d.png"));
  EXPECT_EQ(std::abs(static_cast<int>(c - d)), 1);
}

TEST(UploadWalk, WalkOutsideTheBaseListsFullPathsAndExtendsTheList) {
  UploadTree tree;
  const fs::path& uploads_ = tree.uploads_;
  [[maybe_unused]] const fs::path root = tree.temp_.path();
  struct Case {
    fs::path dir, base;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {uploads_ / "a", uploads_, {"keep", "a/b/c.png", "a/b/d.png"}},
      {uploads_ / "a",
       root / "elsewhere",
       {"keep", (uploads_ / "a/b/c.png").string(), (uploads_ / "a/b/d.png").string()}},
      {uploads_ / "empty", uploads_, {"keep"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string() + " under " + c.base.string());
    std::vector<fs::path> out{"keep"};
    ASSERT_TRUE(collect_upload_files(c.dir, c.base, out));
    EXPECT_EQ(as_set(out), c.want);
  }
}

TEST(UploadWalk, AFolderThatCannotBeListedEndsTheWalk) {
  UploadTree tree;
  const fs::path& uploads_ = tree.uploads_;
  [[maybe_unused]] const fs::path root = tree.temp_.path();
  // A file where the folder is expected: the first listing fails and the list keeps what it held.
  std::vector<fs::path> out{"keep"};
  auto walked = collect_upload_files(uploads_ / "top.txt", uploads_, out);
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message(), "Not a directory");
  EXPECT_EQ(out, std::vector<fs::path>{"keep"});
}

// Takes the file-permission overrides out of this thread's effective capabilities for the scope, so that a
// folder with mode 000 cannot be listed even when the tests run as root; puts them back at the end.
class WithoutPermissionOverrides {
 public:
  WithoutPermissionOverrides() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutPermissionOverrides() {
    if (active_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  WithoutPermissionOverrides(const WithoutPermissionOverrides&) = delete;
  WithoutPermissionOverrides& operator=(const WithoutPermissionOverrides&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

TEST(UploadWalk, ASubfolderThatCannotBeListedStopsTheWholeWalk) {
  testing::TempDir temp;
  const fs::path uploads = temp.path() / "uploads";
  write_file(uploads / "one.txt");
  write_file(uploads / "two.txt");
  write_file(uploads / "sub" / "inner.png");
  fs::permissions(uploads / "sub", fs::perms::none);

  std::vector<fs::path> out;
  Status walked;
  {
    WithoutPermissionOverrides unprivileged;
    walked = collect_upload_files(uploads, uploads, out);
  }
  fs::permissions(uploads / "sub", fs::perms::owner_all);

  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message(), "Permission denied");
  // What came before the subfolder stays; nothing of or after it.
  for (const auto& p : out) EXPECT_TRUE(p == "one.txt" || p == "two.txt") << p;
  // With the folder readable again the same walk lists everything.
  std::vector<fs::path> all;
  ASSERT_TRUE(collect_upload_files(uploads, uploads, all));
  EXPECT_EQ(as_set(all), (std::set<std::string>{"one.txt", "two.txt", "sub/inner.png"}));
}

TEST(UploadWalk, EmptyUploadsFolderYieldsNothing) {
  testing::TempDir temp;
  fs::create_directories(temp.path() / "uploads");
  std::vector<fs::path> out;
  ASSERT_TRUE(collect_upload_files(temp.path() / "uploads", temp.path() / "uploads", out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace tarvo::web_api
