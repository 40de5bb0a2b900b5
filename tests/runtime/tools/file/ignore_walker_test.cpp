// The ignore walker against git itself: on generated trees in a `git init` folder, every file the walk
// keeps is one git does not ignore, and every file git does not ignore is kept.
#include "runtime/tools/file/ignore_walker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_home.h"

namespace tarvo::runtime::tools::file {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are created first, since an ofstream does not create them. Binary mode
// keeps "\r\n" in the CRLF layout as it is. The stream is a temporary, so it is flushed and closed
// before the function returns, and git or the walker then reads the complete file.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Gives back only what the command prints to standard output; the exit status from pclose is
// dropped. That suits check-ignore, which exits with 1 when none of the paths is ignored.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

const std::vector<std::string> kFiles = {
    "a.txt",         "b.log",           "keep.log",        "build/out.o",     "build/keep.txt",
    "src/main.c",    "src/main.o",      "src/lib/util.c",  "src/lib/util.log", "src/build/x.c",
    "docs/a.md",     "docs/b.txt",      ".hidden/h.txt",   ".env",            "deep/x/y/z.txt",
    "deep/x/y/z.md", "name with space", "tmp/t.txt",       "foo/bar/baz.txt", "foo/baz.txt",
};

// One arrangement of ignore rules laid over kFiles. An empty global means that no ~/.gitconfig is
// written for the round.
struct Layout {
  const char* name;
  std::map<std::string, std::string> ignore_files;  // relative path -> content
  std::string global;                               // the global excludes file's content
};

// The repository is a subfolder of the temporary folder, so helper files such as the query and the
// global excludes can lie beside it without turning up in a walk of root_.
class IgnoreWalker : public ::testing::Test {
 protected:
  void SetUp() override {
    // lexically_relative compares path text without asking the disk, so a symlink in the temporary
    // folder's path is resolved here, once, for every path built from root_.
    root_ = fs::canonical(dir_.path()) / "repo";
    fs::create_directories(root_);
    // Standard error is merged into the output, so a complaint from git shows up in the assertion;
    // with -q a successful init prints nothing.
    ASSERT_EQ(run("git init -q '" + root_.string() + "' 2>&1"), "");
  }
  // The config lies in HOME and not in dir_, so it would outlive the fixture and bring its
  // excludes into the next test. Removing a file that does not exist is no error.
  void TearDown() override { fs::remove(fs::path(std::getenv("HOME")) / ".gitconfig"); }

  // Folders reach the callback too but are left out, because kept_by_git answers for files only.
  // Returning true keeps the walk going.
  std::set<std::string> walked(const fs::path& start) {
    std::set<std::string> out;
    walk_ignoring(start, [&](const WalkEntry& e) {
      // Relative to root_ and not to start, so a walk from sub still reports sub/c.txt.
      if (e.kind == WalkEntryKind::File) out.insert(e.path().lexically_relative(root_).string());
      return true;
    });
    return out;
  }

  // git's verdict: a file is ignored when it or one of its folders is.
  std::set<std::string> kept_by_git(const std::vector<std::string>& files) {
    std::string query;
    // Folders already in the query: src/main.c and src/main.o both lead to src, which is asked
    // about once.
    std::set<std::string> asked;
    for (const auto& f : files) {
      query += f + "\n";
      // For src/lib/util.c this visits src/lib, then src, then stops at the empty path. It ends
      // only because the paths are relative: the parent of "/" is "/" again.
      for (fs::path d = fs::path(f).parent_path(); !d.empty(); d = d.parent_path()) {
        if (asked.insert(d.string()).second) query += d.string() + "\n";  // git looks the folder up itself
      }
    }
    write(dir_.path() / "query", query);
    // Run from the root because the queried paths are relative to it. --no-index makes git judge
    // by the patterns without looking at the index. It prints back just the ignored paths, one to
    // a line.
    const std::string out = run("cd '" + root_.string() + "' && git check-ignore --no-index --stdin < '" +
                                (dir_.path() / "query").string() + "'");
    std::set<std::string> ignored;
    std::size_t pos = 0;
    while (pos < out.size()) {
      std::size_t end = out.find('\n', pos);
      std::string line = out.substr(pos, end - pos);
      ignored.insert(line);
      pos = end + 1;
    }
    std::set<std::string> kept;
    for (const auto& f : files) {
      // With build/ ignored, build/keep.txt is dropped through its folder, whatever git says of
      // the file itself.
      bool hidden = ignored.count(f) > 0;
      for (fs::path d = fs::path(f).parent_path(); !d.empty(); d = d.parent_path()) hidden |= ignored.count(d.string()) > 0;
      if (!hidden) kept.insert(f);
    }
    return kept;
  }

  tarvo::testing::TempDir dir_;
  fs::path root_;
};

TEST_F(IgnoreWalker, AgreesWithGitCheckIgnore) {
  const Layout layouts[] = {
      {"nothing", {}, ""},
      {"basename anywhere", {{".gitignore", "*.log\n"}}, ""},
      {"names and name prefixes anywhere", {{".gitignore", "ma*\nbu*\n!build\nutil.c\nx*/\n"}}, ""},
      {"a whole name, a folder's too", {{".gitignore", "z.txt\nlib\n*\n!*.c\n!*/\n"}}, ""},
      {"negation", {{".gitignore", "*.log\n!keep.log\n"}}, ""},
      {"anchored", {{".gitignore", "/a.txt\n/src/main.o\n"}}, ""},
      {"inner slash anchors", {{".gitignore", "lib/util.c\nsrc/lib/util.log\n"}}, ""},
      {"directory only", {{".gitignore", "build/\n"}}, ""},
      {"directory only does not match files", {{".gitignore", "name with space/\na.txt/\n"}}, ""},
      {"nested overrides parent", {{".gitignore", "*.c\n"}, {"src/.gitignore", "!main.c\n"}}, ""},
      {"nested adds", {{"src/.gitignore", "*.o\nbuild\n"}}, ""},
      {"cannot re-include below an ignored folder", {{".gitignore", "build/\n!build/keep.txt\n"}}, ""},
      {"contents ignored, file re-included", {{".gitignore", "build/*\n!build/keep.txt\n"}}, ""},
      {"double star prefix", {{".gitignore", "**/y/*.txt\n"}}, ""},
      {"double star middle", {{".gitignore", "deep/**/z.md\n"}}, ""},
      {"double star suffix", {{".gitignore", "foo/**\n"}}, ""},
      {"hidden entries", {{".gitignore", ".*\n!.gitignore\n"}}, ""},
      {"classes and question mark", {{".gitignore", "[ab].*\n?.md\n"}}, ""},
      {"comments blanks and trailing spaces", {{".gitignore", "# a.txt\n\n   \nb.log   \n"}}, ""},
      {"escaped hash and space", {{".gitignore", "\\#x\nname\\ with\\ space\n"}}, ""},
      {"last line wins", {{".gitignore", "!docs/a.md\ndocs/*\n"}}, ""},
      {"info exclude", {{".git/info/exclude", "*.md\n"}}, ""},
      {"global excludes", {}, "tmp/\n*.o\n"},
      {"gitignore beats info exclude and global",
       {{".git/info/exclude", "*.txt\n"}, {".gitignore", "!a.txt\n!docs/b.txt\n"}},
       "*.c\n"},
      {"crlf ignore file", {{".gitignore", "*.log\r\n!keep.log\r\n"}}, ""},
      {"deep nested file", {{"deep/x/.gitignore", "y/z.txt\n"}, {"deep/.gitignore", "*.md\n"}}, ""},
  };
  ASSERT_GE(std::size(layouts), 20u);
  const fs::path home = std::getenv("HOME");
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    for (const auto& f : kFiles) write(root_ / f, "x");
    for (const auto& [path, text] : layout.ignore_files) write(root_ / path, text);
    // Done before each layout, so that the excludes of "gitignore beats info exclude and global"
    // do not reach "crlf ignore file" after it.
    fs::remove(home / ".gitconfig");
    if (!layout.global.empty()) {
      write(dir_.path() / "global-ignore", layout.global);
      write(home / ".gitconfig", "[core]\n\texcludesFile = " + (dir_.path() / "global-ignore").string() + "\n");
    }
    // The ignore files are ordinary files to the walk, so git has to be asked about them as well.
    std::vector<std::string> files = kFiles;
    for (const auto& [path, text] : layout.ignore_files) {
      // Files under .git are left out of the question, so a walk that entered .git would yield
      // paths missing from the expected set and fail.
      if (!path.starts_with(".git/")) files.push_back(path);
    }
    // In "negation", b.log and src/lib/util.log drop out of both sets, while keep.log and
    // .gitignore itself stay in both.
    EXPECT_EQ(walked(root_), kept_by_git(files));
    // The next layout uses the same repository, so a rule file left here would add its patterns to
    // that round.
    for (const auto& [path, text] : layout.ignore_files) fs::remove(root_ / path);
  }
}

TEST_F(IgnoreWalker, IgnoreFilesParentsVcsAndOrder) {
  write(root_ / "a.txt", "");
  write(root_ / "B.txt", "");
  write(root_ / "ab", "");
  write(root_ / "sub/c.txt", "");
  write(root_ / "sub/d.txt", "");
  write(root_ / ".svn/entries", "");
  write(root_ / "sub/.hg", "a file named like a VCS folder");
  write(root_ / ".SVN/x", "");  // other case: walked
  // .ignore beats .gitignore of the same folder; the parent's rules apply to a walk that starts below.
  write(root_ / ".gitignore", "c.txt\n");
  write(root_ / ".ignore", "!c.txt\nd.txt\n");
  fs::create_directory_symlink(root_ / "sub", root_ / "link");

  std::vector<std::string> order;
  walk_ignoring(root_, [&](const WalkEntry& e) {
    order.push_back(e.path().lexically_relative(root_).string());
    return true;
  });
  // Names are in byte order, each folder just ahead of its contents: '.' sorts before 'B', 'B'
  // before 'a', and "a.txt" before "ab" because '.' is less than 'b'. The symlink is listed but
  // not entered, and sub/d.txt is dropped by .ignore.
  EXPECT_EQ(order, (std::vector<std::string>{".SVN", ".SVN/x", ".gitignore", ".ignore", "B.txt", "a.txt", "ab",
                                             "link", "sub", "sub/.hg", "sub/c.txt"}));
  EXPECT_EQ(walked(root_ / "sub"), (std::set<std::string>{"sub/.hg", "sub/c.txt"}));
  // The .ignore above names d.txt, yet a file given as the start is not filtered by it.
  EXPECT_EQ(walked(root_ / "sub/d.txt"), (std::set<std::string>{"sub/d.txt"}));  // a file start is yielded alone

  std::size_t seen = 0;
  // The callback returns true for the first and second entry and false for the third. A walk that
  // went on after that would push the count past 3.
  walk_ignoring(root_, [&](const WalkEntry&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3u);
  EXPECT_TRUE(compare_file_names("ab", "abc"));
  EXPECT_FALSE(compare_file_names("b", "a"));
}

}  // namespace
}  // namespace tarvo::runtime::tools::file
