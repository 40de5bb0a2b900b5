// The whole-file Grep engine: the lines it finds equal ripgrep's on the same tree for every kind of
// pattern (literal, regex, ignore-case, Unicode classes, empty matches, anchors), Unicode-aware `\w`, `\d`,
// `\s` and word boundaries, and the answer's line about files left unsearched.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "common/unicode.h"
#include "file_tool_fixture.h"
#include "runtime/tools/file/grep_literals.h"
#include "runtime/tools/file/grep_pattern.h"
#include "runtime/tools/file/grep_search.h"
#include "runtime/tools/file/grep_tool.h"
#include "support/child_process.h"
#include "support/test_home.h"

namespace tarvo::runtime::tools::file {
namespace {

namespace fs = std::filesystem;

class GrepTree : public ::testing::Test {
 protected:
  void put(const std::string& relative, const std::string& bytes) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary | std::ios::trunc) << bytes;
  }
  // "path:line" of every matching line, in content mode with no limit.
  std::set<std::string> our_lines(const std::string& pattern, bool case_insensitive, const fs::path& where = {}) {
    GrepSearchRequest r;
    r.pattern = pattern;
    r.search_path = where.empty() ? root_ : root_ / where;
    r.workspace_root = root_;
    r.mode = GrepOutputMode::Content;
    r.line_numbers = true;
    r.case_insensitive = case_insensitive;
    auto outcome = run_grep_search(r);
    if (!outcome) {
      ADD_FAILURE() << pattern << ": " << tool_error_text(outcome.error());
      return {};
    }
    std::set<std::string> lines;
    for (const auto& line : outcome->content_lines) {
      if (line == "--") continue;
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      lines.insert(line.substr(0, second));
    }
    return lines;
  }

  // "path:line" of every line ripgrep finds for the pattern in the tree.
  std::set<std::string> ripgrep_lines(const std::string& pattern, bool case_insensitive) {
    std::vector<std::string> args = {"--no-heading", "-n", "--hidden", "--no-require-git", "-j1", "--color", "never"};
    if (case_insensitive) args.push_back("-i");
    args.insert(args.end(), {"-e", pattern, root_.string()});
    tarvo::testing::ChildRun run;
    run.args = args;
    const auto rg = tarvo::testing::run_child("/usr/bin/rg", run);
    EXPECT_TRUE(rg.exit_code == 0 || rg.exit_code == 1) << pattern << ": " << rg.err;
    std::set<std::string> theirs;
    const std::string prefix = root_.string() + "/";
    for (std::size_t at = 0; at < rg.out.size();) {
      std::size_t end = rg.out.find('\n', at);
      if (end == std::string::npos) end = rg.out.size();
      std::string line = rg.out.substr(at, end - at);
      if (line.starts_with(prefix)) line.erase(0, prefix.size());
      const auto first = line.find(':');
      theirs.insert(line.substr(0, line.find(':', first + 1)));
      at = end + 1;
    }
    return theirs;
  }

  tarvo::testing::TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());
};

using GrepEngine = GrepTree;
using GrepUnicode = GrepTree;

TEST_F(GrepEngine, FindsTheLinesRipgrepFinds) {
  put("a.txt",
      "foo bar\n\nfoobar baz\n  \nstd::string_view s; std::u16string_view t;\nDie Größe ist groß\n"
      "tab\there\nnumbers 42 and ٣\nlast line without break");
  put("b.md", "中文字符测试\n汉字\nαβγ δε\nTHREAD_LOCAL int x;\nthread_local int y;\nend\n");
  put("src/c.cpp", "#include <x>\nint main() { return 0; }\n\n\nstatic thread_local bool t = false;\nfoo\n// αβγ at the end\n");
  // Circled and squared letters are Alphabetic without being letters; U+2028 and U+3000 are White_Space.
  put("d.txt", "\u24d0\u24d1\n\u24b6 \U0001F130\n\u2168x\nnbsp\u00a0here\nline\u2028sep\n\u0663\u0664\n");
  put(".hidden", "foo hidden\n");
  put(".gitignore", "*.log\n");
  put("skipped.log", "foo in an ignored file\n");
  struct Case {
    const char* pattern;
    bool case_insensitive;
  } cases[] = {
      {"foo", false},           {"fo+ ?ba", false},     {"^$", false},          {"x*", false},
      {"^\\s*$", false},        {"\\p{Greek}{3}", false}, {"[\\p{Han}]", false}, {"thread_local", true},
      {"std::\\w+_view", false}, {"\\bbar\\b", false},  {"Gr\\w+e\\b", false},  {"\\w+字", false},
      {";$", false},            {"\\d+", false},        {"[^a-z ]{3}", false},  {"\\Bo", false},
      {"(?i)FOO|baz", false},   {"return \\d;", false}, {"\\s\\w", false},      {"break$", false},
      {"^\\w+$", false},        {"^\\w\\s\\w$", false}, {"\\w\\b", false},      {"\\W\\w", false},
      {"p\\s", false},          {"^\\d+$", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--no-heading", "-n", "--hidden", "--no-require-git", "-j1", "--color", "never"};
    if (c.case_insensitive) args.push_back("-i");
    args.insert(args.end(), {"-e", c.pattern, root_.string()});
    tarvo::testing::ChildRun run;
    run.args = args;
    const auto rg = tarvo::testing::run_child("/usr/bin/rg", run);
    ASSERT_TRUE(rg.exit_code == 0 || rg.exit_code == 1) << c.pattern << ": " << rg.err;
    std::set<std::string> theirs;
    const std::string prefix = root_.string() + "/";
    for (std::size_t at = 0; at < rg.out.size();) {
      std::size_t end = rg.out.find('\n', at);
      if (end == std::string::npos) end = rg.out.size();
      std::string line = rg.out.substr(at, end - at);
      if (line.starts_with(prefix)) line.erase(0, prefix.size());
      const auto first = line.find(':');
      theirs.insert(line.substr(0, line.find(':', first + 1)));
      at = end + 1;
    }
    EXPECT_FALSE(theirs.empty()) << c.pattern << ": the fixture should give ripgrep something to find";
    const auto lines = our_lines(c.pattern, c.case_insensitive);
    EXPECT_EQ(lines, theirs) << c.pattern;
    // files_with_matches stops at a file's first match: the same files as the lines'.
    GrepSearchRequest r;
    r.pattern = c.pattern;
    r.search_path = root_;
    r.workspace_root = root_;
    r.case_insensitive = c.case_insensitive;
    auto files = run_grep_search(r);
    ASSERT_TRUE(files) << c.pattern;
    std::set<std::string> expected_files;
    for (const auto& line : lines) expected_files.insert(line.substr(0, line.find(':')));
    EXPECT_EQ(std::set<std::string>(files->filenames.begin(), files->filenames.end()), expected_files) << c.pattern;
    // The count mode asks the engine only whether a line matches: per file, the number of lines found.
    r.mode = GrepOutputMode::Count;
    auto counts = run_grep_search(r);
    ASSERT_TRUE(counts) << c.pattern;
    std::map<std::string, int> expected_counts, counted;
    for (const auto& line : lines) ++expected_counts[line.substr(0, line.find(':'))];
    for (const auto& line : counts->count_lines)
      counted[line.substr(0, line.rfind(':'))] = std::stoi(line.substr(line.rfind(':') + 1));
    EXPECT_EQ(counted, expected_counts) << c.pattern;
  }
}

// Files ending their lines in "\r\n": the carriage return is not part of a line, so '$' and `\s` read the
// line without it (ripgrep would need --crlf for this).
TEST_F(GrepEngine, CarriageReturnLines) {
  put("w.txt", "alpha\r\nbeta \r\n\r\ngamma");
  struct Case {
    const char* pattern;
    std::set<std::string> lines;
  } cases[] = {
      {"a$", {"w.txt:1", "w.txt:4"}},
      {"\\s$", {"w.txt:2"}},
      {"^$", {"w.txt:3"}},
      {"\\r", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(our_lines(c.pattern, false), c.lines) << c.pattern;
    GrepSearchRequest r;
    r.pattern = c.pattern;
    r.search_path = root_;
    r.workspace_root = root_;
    auto files = run_grep_search(r);
    ASSERT_TRUE(files);
    EXPECT_EQ(files->filenames.size(), c.lines.empty() ? 0u : 1u) << c.pattern;
  }
}

TEST_F(GrepUnicode, ClassesAndBoundaries) {
  put("u.txt",
      "Die Größe ist groß\n"   // 1
      "汉字和中文\n"            // 2
      "digits ٣٤ here\n"        // 3
      "wide\u3000space\n"       // 4
      "x öl\n"                  // 5
      "eö\n"                    // 6
      "snake_case_ü\n");        // 7
  struct Case {
    const char* pattern;
    std::set<std::string> lines;
  } cases[] = {
      {"Gr\\w+e\\b", {"u.txt:1"}},
      {"\\w+字", {"u.txt:2"}},
      {"^\\w+$", {"u.txt:2", "u.txt:6", "u.txt:7"}},
      {"\\d\\d", {"u.txt:3"}},
      {"e\\sspace", {"u.txt:4"}},
      {"\\bö", {"u.txt:5"}},
      {"e\\b", {"u.txt:1", "u.txt:3", "u.txt:4"}},  // "eö" has no boundary after its e
      {"\\Bö", {"u.txt:1", "u.txt:6"}},
      {"[\\w]+ü", {"u.txt:7"}},
      {"\\W", {"u.txt:1", "u.txt:3", "u.txt:4", "u.txt:5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(our_lines(c.pattern, false), c.lines) << c.pattern;
}

// Word edges and negated classes wherever they stand, read in Unicode as ripgrep reads them: inside groups,
// beside a top-level '|', after an alternation that can end early, and `\W`/`\S` inside classes. Each line
// tells one of the readings apart from RE2's ASCII one.
TEST_F(GrepUnicode, EdgesAndClassesAnywhereAsRipgrep) {
  put("e.txt",
      "éfoo\n"             // no edge before foo: é is a word character
      "(foo) and foo\n"
      "aé\n"               // no edge after a
      "a ü\n"
      "vim\n"
      "nvimé\n"
      "emacs·x\n"
      "xemacs\n"
      "foobar\n"           // \b(foo|foobar)\b ends at the second alternative
      "ö.ä\n"
      "über\n"
      "wide\u3000space\n"
      "٣x\n"
      "zzz\n"
      "q\x0Bw\n");         // a vertical tab is a space to Unicode, not to RE2's ASCII `\s`
  put("f.md", "groß\nGröße ist\n汉字 vim\n_ü_\n");
  struct Case {
    const char* pattern;
    bool case_insensitive;
  } cases[] = {
      {"(\\bfoo)", false},         {"(a\\b)", false},           {"\\bvim\\b|\\bemacs\\b", false},
      {"\\bfoo\\b|\\bzzz\\b", false}, {"\\b(foo|foobar)\\b", false}, {"[\\W]", false},
      {"[^\\W]", false},           {"[^\\W]ber", false},        {"x[\\W]", false},
      {"[a\\W]\\w", false},        {"[^a\\W]$", false},         {"[\\S]", false},
      {"[^\\S]", false},           {"e[^\\S]s", false},         {"[\\D]x", false},
      {"\\w\\B\\w", false},        {"(\\Bö)", false},           {"(ö\\b)", false},
      {"ist|(\\bgro)", true},     {"\\b\\w+\\b$", false},     {"(q\\b)\\s", false},
  };
  for (const auto& c : cases) {
    const auto theirs = ripgrep_lines(c.pattern, c.case_insensitive);
    EXPECT_EQ(our_lines(c.pattern, c.case_insensitive), theirs) << c.pattern;
  }
}

// The literal-set scan only chooses which lines the exact engine looks at: every pattern finds exactly the
// lines the engine alone finds when it reads each line of each file, however many lines hold a literal of
// the set (a dense file makes the search hand the rest of the file to the engine part-way).
TEST_F(GrepEngine, LiteralSetScanFindsWhatTheEngineAloneFinds) {
  put("alloc.c",
      "p = malloc(4);\nq = calloc (1, 2);\nr = realloc(p, 8);\nmalloc_trim\n/* calloc( */\nfree(p);\n"
      "Socket s;\nSOCKET t;\n\xC5\xBF" "ocket u;\nthe \xE2\x84\xAA" "EY and the key\nfoo1 bar2 foox\n12px 3em 4pt\n");
  std::string dense;
  for (int i = 0; i < 400; ++i) dense += i % 7 == 0 ? "foo9 x\n" : "foo bar\n";
  put("dense.txt", dense);
  put("crlf.txt", "malloc(1)\r\nxcalloc(\r\n");
  // Invalid UTF-8 around and between the texts: the file is searched as repaired, and a file without
  // any of them is settled from its bytes.
  put("bad.txt", "x\xFFmalloc(1)\n\xC3(calloc(\nfree\xE2\x82(\nSOCK\xFF" "ET\n");
  struct Case {
    const char* pattern;
    bool case_insensitive;
  } cases[] = {
      {"(malloc|calloc|realloc)\\(", false}, {"malloc|free\\(", false}, {"[cm]alloc\\(", false},
      {"[Ss]ocket", false},                  {"socket", true},          {"key", true},
      {"(foo|bar)\\d", false},               {"(?:foo|bar)+x", false},  {"foo|", false},
      {"\\bfoo|bar\\b", false},              {"x(ab|cd)?y", false},     {"[0-9]+(px|em)", false},
      {"(MALLOC|Free)\\(", true},            {"^(p|q) = ", false},      {"(foo|bar)[0-9] ", false},
  };
  for (const auto& c : cases) {
    std::string error;
    auto pattern = GrepPattern::compile(c.pattern, c.case_insensitive, false, &error);
    ASSERT_TRUE(pattern) << c.pattern << ": " << error;
    std::set<std::string> engine;
    for (const char* file : {"alloc.c", "dense.txt", "crlf.txt", "bad.txt"}) {
      std::ifstream in(root_ / file, std::ios::binary);
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t b = 0, e = 0;
        if (pattern->find_in_line(line, b, e)) engine.insert(std::string(file) + ":" + std::to_string(n));
      }
    }
    EXPECT_EQ(our_lines(c.pattern, c.case_insensitive), engine) << c.pattern;
  }
}

// A pattern that is one class, alone or repeated, is settled by the bytes of each line and sent to the
// engine only for a line with a byte above ASCII or a carriage return: it finds exactly the lines the
// engine alone finds, in every mode, with line numbers right after lines it passed over.
TEST_F(GrepEngine, SingleClassPatternsFindWhatTheEngineAloneFinds) {
  put("mixed.txt",
      "  int x = 42;\n\n   \n\xC3\xA9t\xC3\xA9\n\xE2\x80\x94 \xE2\x80\x94\n--\t--\n\xE2\x84\xAA\n\xC5\xBF\n"
      "a\rb\n\r\n   \r\n\xFF\xFE bad\n\xFF\n\xD9\xA3\nABC def\n_\nlast");
  put("crlf.txt", "word\r\n \r\n\r\n\xCE\xB1\r\n9\r\n");
  struct Case {
    const char* pattern;
    bool case_insensitive;
  } cases[] = {
      {"\\w+", false},  {"\\w", false},      {"\\d", false},   {"\\d+", false},     {"[A-Z]+", false},
      {"\\s+", false},  {"\\S", false},      {"\\W+", false},  {"[^a-z ]", false},    {".", false},
      {"[k]+", true},   {"[s]", true},       {"\\p{Lu}+", false}, {"[[:punct:]]", false}, {"[\\w]+?", false},
      {"[]x]", false},  {"\\pL", false},
  };
  for (const auto& c : cases) {
    std::string error;
    auto pattern = GrepPattern::compile(c.pattern, c.case_insensitive, false, &error);
    ASSERT_TRUE(pattern) << c.pattern << ": " << error;
    EXPECT_NE(pattern->line_class_bytes(), nullptr) << c.pattern << " should be read as one class";
    std::set<std::string> engine;
    for (const char* file : {"mixed.txt", "crlf.txt"}) {
      std::ifstream in(root_ / file, std::ios::binary);
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string valid = unicode::to_valid_utf8_lossy(line);
        std::size_t b = 0, e = 0;
        if (pattern->find_in_line(valid, b, e)) engine.insert(std::string(file) + ":" + std::to_string(n));
      }
    }
    EXPECT_EQ(our_lines(c.pattern, c.case_insensitive), engine) << c.pattern;
    std::map<std::string, std::uint64_t> per_file;
    for (const auto& line : engine) ++per_file[line.substr(0, line.find(':'))];
    for (const auto mode : {GrepOutputMode::Count, GrepOutputMode::FilesWithMatches}) {
      GrepSearchRequest r;
      r.pattern = c.pattern;
      r.search_path = root_;
      r.workspace_root = root_;
      r.case_insensitive = c.case_insensitive;
      r.mode = mode;
      auto outcome = run_grep_search(r);
      ASSERT_TRUE(outcome) << c.pattern;
      std::vector<std::string> expected;
      for (const auto& [file, n] : per_file)
        expected.push_back(mode == GrepOutputMode::Count ? file + ":" + std::to_string(n) : file);
      const auto& got = mode == GrepOutputMode::Count ? outcome->count_lines : outcome->filenames;
      EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
                std::multiset<std::string>(expected.begin(), expected.end()))
          << c.pattern;
    }
  }
  // Anything more than one class keeps the general road.
  for (const char* other : {"\\w+x", "\\p{Han}", "[\\p{Greek}]", "\\bfoo", "\\w\\w", "\\w*", "(\\w)+", "\\w+\\b", "[ab"}) {
    std::string error;
    auto pattern = GrepPattern::compile(other, false, false, &error);
    if (pattern) {
      EXPECT_EQ(pattern->line_class_bytes(), nullptr) << other;
    }
  }
}

// Files-with-matches reads a long file's head (16 KiB) first: a match there settles the file only when
// its line ends in the head too, so a line cut at the head's end is never taken for a shorter one.
TEST_F(GrepEngine, FilesModeReadsTheHeadFirstAndNeverACutLine) {
  std::string filler;
  for (int i = 0; i < 204; ++i) filler.append(79, 'a').append("\n");  // 16,320 bytes
  put("early.txt", "needle here\n" + filler + filler);
  put("late.txt", filler + filler + "a haystack\n");
  // The head ends right after "foo": in the head the last line reads "...foo", in the file "...foo tail".
  put("cut.txt", filler + std::string(61, 'x') + "foo tail\n" + filler);
  put("small.txt", "foo\n");
  for (const char* pattern : {"needle", "haystack$", "foo$", "(needle|haystack)\\b", "foo"}) {
    std::set<std::string> expected;
    for (const auto& line : our_lines(pattern, false)) expected.insert(line.substr(0, line.find(':')));
    GrepSearchRequest r;
    r.pattern = pattern;
    r.search_path = root_;
    r.workspace_root = root_;
    auto files = run_grep_search(r);
    ASSERT_TRUE(files) << pattern;
    EXPECT_EQ(std::set<std::string>(files->filenames.begin(), files->filenames.end()), expected) << pattern;
    EXPECT_FALSE(expected.empty()) << pattern;
  }
}

TEST(GrepLiteralSet, TextsOneOfWhichEveryMatchHolds) {
  struct Case {
    const char* pattern;
    bool case_insensitive;
    std::optional<std::vector<std::string>> texts;
  } cases[] = {
      {"(malloc|calloc|realloc)\\(", false, {{"calloc(", "malloc(", "realloc("}}},
      {"malloc|free\\(", false, {{"free(", "malloc"}}},
      {"[cm]alloc", false, {{"calloc", "malloc"}}},
      {"x(ab|cd)?y", false, std::nullopt},  // neither "x" nor "y" is worth a scan
      {"foo|", false, std::nullopt},        // the empty branch matches everywhere
      {"[^a]bc|de", false, {{"bc", "de"}}},
      {"(?i)foo|bar", false, std::nullopt},
      {"\\Qa|b\\E", false, std::nullopt},
      {"a\\w+|bc", false, std::nullopt},
      {"Sk|ab", true, {{"ab", "sk", "s\xE2\x84\xAA", "\xC5\xBFk", "\xC5\xBF\xE2\x84\xAA"}}},
      {"(Größe|x)", true, std::nullopt},
      {"[0-9]+(px|em)", false, {{"px", "em"}}},
  };
  for (const auto& c : cases) {
    const auto set = required_literal_set(c.pattern, c.case_insensitive);
    ASSERT_EQ(set.has_value(), c.texts.has_value()) << c.pattern;
    if (!set) continue;
    auto expected = *c.texts;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(set->texts, expected) << c.pattern;
    EXPECT_EQ(set->caseless, c.case_insensitive) << c.pattern;
  }
}

TEST(GrepLiteralSet, ScanFindsTheFirstTextByItsEnd) {
  const auto set = required_literal_set("(malloc|calloc|realloc)\\(|Sk", true);
  ASSERT_TRUE(set);
  const auto finder = LiteralSetFinder::compile(*set);
  ASSERT_NE(finder, nullptr);
  const std::string text = "x = CALLOC(1);\nno\ny = realloc(p);\n\xC5\xBFK\n";
  struct Case {
    std::size_t from;
    std::size_t inside_begin, inside_end;
  } cases[] = {{0, 4, 11}, {5, 22, 30}, {29, 34, 37}};
  for (const auto& c : cases) {
    const std::size_t at = finder->find(text, c.from);
    EXPECT_GE(at, c.inside_begin) << c.from;
    EXPECT_LT(at, c.inside_end) << c.from;
  }
  EXPECT_EQ(finder->find(text, 37), std::string::npos);
  EXPECT_NE(GrepPattern::compile("(malloc|calloc)\\(", false, false, nullptr)->literal_set(), nullptr);
}

class GrepSkipped : public testing::FileToolFixture {};

TEST_F(GrepSkipped, NamesTheFilesItDidNotSearch) {
  std::string big(3 * 1024 * 1024, 'a');
  for (std::size_t i = 80; i < big.size(); i += 81) big[i] = '\n';
  big += "\nneedle at the end\n";
  put("big.log", big);
  put("data.bin", std::string("\0\0needle", 8));
  put("plain.txt", "nothing here\n");
  GrepTool tool;
  struct Case {
    nlohmann::json input;
    std::string text;
  } cases[] = {
      {{{"pattern", "needle"}},
       "No files found\n2 files not searched (1 larger than 2 MiB, 1 binary): big.log, data.bin"},
      {{{"pattern", "needle"}, {"output_mode", "content"}, {"path", "data.bin"}},
       "No matches found\n1 file not searched (binary): data.bin"},
      {{{"pattern", "nothing"}, {"output_mode", "count"}},
       "plain.txt:1\n\nFound 1 total occurrence across 1 file.\n"
       "2 files not searched (1 larger than 2 MiB, 1 binary): big.log, data.bin"},
      {{{"pattern", "nothing"}, {"glob", "*.txt"}}, "Found 1 file\nplain.txt"},
  };
  for (const auto& c : cases) {
    auto r = call(tool, c.input);
    ASSERT_TRUE(r) << tool_error_text(r.error());
    EXPECT_EQ(r->content, c.text) << c.input.dump();
  }
}

}  // namespace
}  // namespace tarvo::runtime::tools::file
