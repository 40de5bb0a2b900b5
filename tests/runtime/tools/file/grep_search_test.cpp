// The Grep engine on real trees: file selection, the three modes, context windows, the cap and paging.
#include "runtime/tools/file/grep_search.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_home.h"

namespace tarvo::runtime::tools::file {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class GrepSearch : public ::testing::Test {
 protected:
  // Binary mode and a std::string write the bytes as given, including CR and NUL. The stream is a
  // temporary, so the file is closed before the statement ends and a search after it sees all of
  // it.
  void put(const std::string& relative, const std::string& bytes) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary | std::ios::trunc) << bytes;
  }
  GrepSearchRequest request(std::string pattern, GrepOutputMode mode = GrepOutputMode::FilesWithMatches) {
    GrepSearchRequest r;
    r.pattern = std::move(pattern);
    r.search_path = root_;
    r.workspace_root = root_;
    r.mode = mode;
    return r;
  }
  GrepSearchOutcome search(const GrepSearchRequest& r) {
    auto outcome = run_grep_search(r);
    if (!outcome) {
      ADD_FAILURE() << tool_error_text(outcome.error());
      return {};
    }
    return *outcome;
  }

  tarvo::testing::TempDir dir_;
  // Built from dir_, so it has to be declared after it: members are initialised in order of
  // declaration.
  fs::path root_ = fs::canonical(dir_.path());
};

TEST_F(GrepSearch, FileSelection) {
  // Appended in place: g++ 12's optimiser reads `std::string(n, c) + "..."` as an overflow (-Warray-bounds).
  std::string exact(GREP_MAX_FILE_BYTES - 6, 'a');
  exact += "needle";
  std::string over(GREP_MAX_FILE_BYTES - 5, 'a');
  over += "needle";
  put("exact.txt", exact);
  put("over.txt", over);
  // The length is given because a plain literal would end at the NUL, and the file would then be
  // ordinary text.
  put("bin.txt", std::string("needle\0", 7));
  // There is no NUL here, but 10 of the 16 bytes are vertical tabs, and the file is expected to be
  // left out as well.
  put("vt.txt", "needle" + std::string(10, '\v'));
  put("src/lib/a.rs", "needle\n");
  put("ignored/x.txt", "needle\n");
  put(".gitignore", "ignored/\n");
  put(".git/HEAD", "needle\n");
  put(".hidden", "needle\n");
  fs::create_symlink(root_ / "src/lib/a.rs", root_ / "link.rs");

  auto all = search(request("needle"));
  // Hidden files are searched, but .git, ignored folders and symbolic links are not. Files left
  // out do not count as searched either: the total of 4 is these three and .gitignore.
  EXPECT_EQ(all.filenames, (Lines{".hidden", "exact.txt", "src/lib/a.rs"}));
  EXPECT_EQ(all.files_searched, 4u);  // .gitignore is searched too
  EXPECT_FALSE(all.truncated);

  auto r = request("needle");
  r.glob = "*.rs";  // "*" crosses "/"
  EXPECT_EQ(search(r).filenames, (Lines{"src/lib/a.rs"}));
  // The name is still given relative to workspace_root, not to the file searched, and the glob
  // from above still applies.
  r.search_path = root_ / "src/lib/a.rs";  // a file alone
  EXPECT_EQ(search(r).filenames, (Lines{"src/lib/a.rs"}));
}

TEST_F(GrepSearch, GlobTextAndCompileErrors) {
  EXPECT_EQ(split_glob_text("*.rs *.toml"), (Lines{"*.rs", "*.toml"}));
  EXPECT_EQ(split_glob_text("*.rs,*.toml"), (Lines{"*.rs", "*.toml"}));
  EXPECT_EQ(split_glob_text(" *.rs,\xE3\x80\x80*.toml ,"), (Lines{"*.rs", "*.toml"}));  // U+3000 is white space
  EXPECT_EQ(split_glob_text("src/{a,b}/*.rs"), (Lines{"src/{a,b}/*.rs"}));
  // The comma does not split here although no proper pair of braces surrounds it; the text stays
  // one piece.
  EXPECT_EQ(split_glob_text("}a,b{"), (Lines{"}a,b{"}));
  EXPECT_TRUE(split_glob_text(" , ").empty());

  auto r = request("(");
  auto bad_regex = run_grep_search(r);
  ASSERT_FALSE(bad_regex);
  EXPECT_TRUE(tool_error_text(bad_regex.error()).starts_with("tool execution failed: Invalid regex: "));
  r = request("x");
  // The text splits into two globs, and the error names only the piece that failed, "[a".
  r.glob = "*.rs [a";
  auto bad_glob = run_grep_search(r);
  ASSERT_FALSE(bad_glob);
  EXPECT_TRUE(tool_error_text(bad_glob.error()).starts_with("tool execution failed: Invalid glob '[a': "));
}

TEST_F(GrepSearch, ContextWindowsAndSeparators) {
  put("a.txt", "l1\nl2\nl3\nhit4\nl5\nl6\nhit7\nl8\nl9\nl10\n");
  put("b.txt", "hit1\r\nx\r\n");
  auto r = request("hit", GrepOutputMode::Content);
  r.line_numbers = true;
  r.before_context = 1;
  r.after_context = 1;
  auto out = search(r);
  // Lines 3-8 of a.txt as one merged window, "--" only between files, CR removed.
  EXPECT_EQ(out.content_lines, (Lines{"a.txt-3:l3", "a.txt:4:hit4", "a.txt-5:l5", "a.txt-6:l6", "a.txt:7:hit7",
                                      "a.txt-8:l8", "--", "b.txt:1:hit1", "b.txt-2:x"}));

  r.line_numbers = false;
  r.before_context = 0;
  r.after_context = 0;
  // The page skips hit4 and takes hit7. The match in b.txt is left over, which makes the result
  // truncated and sets applied_limit.
  r.head_limit = 1;
  r.offset = 1;
  out = search(r);
  EXPECT_EQ(out.content_lines, (Lines{"a.txt:hit7"}));
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.applied_limit, 1u);
  EXPECT_EQ(out.applied_offset, 1u);
}

TEST_F(GrepSearch, LineNumbersFarIntoALongFile) {
  // Thousands of line feeds before each hit, short and long lines mixed, so that the count runs over many
  // whole blocks and a ragged tail.
  std::string text;
  for (int i = 1; i <= 9000; ++i) {
    // 4096 line feeds come before the first hit and 8998 before the second.
    if (i == 4097 || i == 8999) text += "hit_" + std::to_string(i);
    else text += std::string(static_cast<std::size_t>(i % 37), 'x');
    text += '\n';
  }
  put("long.txt", text);
  for (const bool multiline : {false, true}) {
    // A plain literal and a true regular expression that match the same two lines; all four
    // combinations with multiline must report the same numbers.
    for (const std::string pattern : {"hit_", "h[i]t_\\d+"}) {
      auto r = request(pattern, GrepOutputMode::Content);
      r.line_numbers = true;
      r.multiline = multiline;
      const auto lines = search(r).content_lines;
      // Stops the test before lines[0] and lines[1] are read from a shorter list.
      ASSERT_EQ(lines.size(), 2u) << pattern;
      // The prefix "long.txt:4097:" is 14 characters long, so the comparison covers the name and
      // the number but not the text.
      EXPECT_EQ(lines[0].substr(0, 14), "long.txt:4097:") << pattern << " multiline " << multiline;
      EXPECT_EQ(lines[1].substr(0, 14), "long.txt:8999:") << pattern << " multiline " << multiline;
    }
  }
}

TEST_F(GrepSearch, CapEndsTheWalkBeforeTheGlobFilter) {
  put("a.txt", "m\n");
  put("b.txt", "m\n");
  put("c.md", "m\n");
  auto r = request("m");
  r.head_limit = 1;
  auto out = search(r);
  EXPECT_EQ(out.filenames, (Lines{"a.txt"}));
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.applied_limit, 1u);
  // Only a.txt is counted as searched; the files after the cap are not.
  EXPECT_EQ(out.files_searched, 1u);

  r.head_limit = 0;
  out = search(r);
  EXPECT_EQ(out.filenames.size(), 3u);
  EXPECT_FALSE(out.truncated);
  // applied_limit is set only when the limit really cut something.
  EXPECT_FALSE(out.applied_limit);

  // The offset is past the three matching files, so the page is empty. The offset is still
  // reported, but nothing counts as cut, as three files do not reach 5 + 2.
  r.offset = 5;
  r.head_limit = 2;
  out = search(r);
  EXPECT_TRUE(out.filenames.empty());
  EXPECT_EQ(out.applied_offset, 5u);
  EXPECT_FALSE(out.truncated);
}

TEST_F(GrepSearch, CountMultilineAndEmptyMatches) {
  put("a.txt", "ab ab\nab\nzz\n");
  // Two characters of two bytes each, without a line feed. Stepping by bytes would give five empty
  // matches below instead of three.
  put("u.txt", "\xC3\xA9\xC3\xA9");
  auto r = request("ab", GrepOutputMode::Count);
  auto out = search(r);
  EXPECT_EQ(out.count_lines, (Lines{"a.txt:2"}));  // lines, not matches
  EXPECT_EQ(out.num_matches, 2u);
  // Multiline counts matches instead of lines: two on the first line and one on the second make 3.
  r.multiline = true;
  EXPECT_EQ(search(r).count_lines, (Lines{"a.txt:3"}));

  // An empty match steps one character on: two characters give three empty matches.
  r = request("x*", GrepOutputMode::Count);
  r.multiline = true;
  // "x*" matches the empty string and so every file; the glob keeps a.txt out of the result.
  r.glob = "u.txt";
  EXPECT_EQ(search(r).count_lines, (Lines{"u.txt:3"}));

  // "$" has to match at the end of a line, since more text follows. The second "ab" and the one on
  // the next line would also fit "ab\s+ab", but that match would overlap the first, so one line is
  // reported.
  r = request("ab\\s+ab$", GrepOutputMode::Content);
  r.multiline = true;
  r.line_numbers = true;
  put("long.txt", "x\n" + std::string(600, 'q') + "\n");
  EXPECT_EQ(search(r).content_lines, (Lines{"a.txt:1:ab ab"}));
  r.pattern = "q+";
  // The 600 characters are cut to 500 in both modes, but only multiline adds "..." after the cut.
  EXPECT_EQ(search(r).content_lines, (Lines{"long.txt:2:" + std::string(500, 'q') + "..."}));
  r.multiline = false;
  EXPECT_EQ(search(r).content_lines, (Lines{"long.txt:2:" + std::string(500, 'q')}));
}

}  // namespace
}  // namespace tarvo::runtime::tools::file
