// The whole-file Grep engine: the lines it finds equal ripgrep's on the same tree for every kind of
// pattern (literal, regex, ignore-case, Unicode classes, empty matches, anchors), Unicode-aware `\w`, `\d`,
// `\s` and word boundaries, and the answer's line about files left unsearched.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "common/unicode.h"
#include "file_tool_fixture.h"
#include "runtime/tools/file/grep_literals.h"
#include "runtime/tools/file/grep_pattern.h"
#include "runtime/tools/file/grep_search.h"
#include "runtime/cancellation/cancellation.h"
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
  std::set<std::string> our_lines(const std::string& pattern, bool case_insensitive, const fs::path& where = {},
                                  std::chrono::steady_clock::duration time_limit = GREP_TIME_LIMIT) {
    GrepSearchRequest r;
    r.time_limit = time_limit;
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

  // The Grep tool's own call on the tree, in content mode: "path:line" of its lines, or its error text.
  tl::expected<std::set<std::string>, std::string> tool_lines(nlohmann::json input,
                                                              cancellation::CancellationHandle stop = nullptr) {
    ToolExecutionContext context;
    auto capability = std::make_shared<CapabilityContext>();
    capability->primary_root = root_;
    context.capability_context = capability;
    context.cancellation = std::move(stop);
    input["output_mode"] = "content";
    input["head_limit"] = 0;
    auto r = run_grep_tool(input, context);
    if (!r) return tl::unexpected(tool_error_text(r.error()));
    std::set<std::string> lines;
    if (r->content == "No matches found") return lines;
    for (std::size_t at = 0; at < r->content.size();) {
      std::size_t end = r->content.find('\n', at);
      if (end == std::string::npos) end = r->content.size();
      const std::string line = r->content.substr(at, end - at);
      const auto first = line.find(':');
      if (line != "--") lines.insert(line.substr(0, line.find(':', first + 1)));
      at = end + 1;
    }
    return lines;
  }

  tarvo::testing::TempDir dir_;
  fs::path root_ = fs::canonical(dir_.path());
};

using GrepEngine = GrepTree;
using GrepUnicode = GrepTree;
using GrepUnicodeClasses = GrepTree;
using GrepBoundedPatterns = GrepTree;
using GrepAnswersAsRipgrep = GrepTree;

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
      // A leading group's own edge: taken out only where it holds at every match's start.
      {"(\\bfoo)+", false},       {"(?:\\bfoo) and", false},  {"(\\bfoo|zzz)", false},
      {"(\\bfoo)?bar", false},    {"(\\bfoo){1}", false},    {"(\\Bvim)", false},
      {"(\\b(foo|foobar))\\b", false},
  };
  for (const auto& c : cases) {
    const auto theirs = ripgrep_lines(c.pattern, c.case_insensitive);
    EXPECT_EQ(our_lines(c.pattern, c.case_insensitive), theirs) << c.pattern;
  }
}

// Literals read inside groups and one-byte literals looked for before the engine, and the lines of ASCII
// read by RE2 as written in one pass, stop where a line above ASCII (or with a vertical tab) starts and
// take up after it: every kind finds the lines ripgrep finds, in files of ASCII alone, in files where such
// lines come first, last or between, and in files with no line break at the end.
TEST_F(GrepUnicode, LiteralsInGroupsSingleBytesAndAsciiRunsAsRipgrep) {
  const std::string ascii =
      "int x = 0;\nprint(x)\nuint8_t y;\n(int) z\nabcdefghijklmn\nabc_defghijklmn_\nvalue 0x1F;\n"
      "a x b\nbox\nmail me@host.org now\n@ alone\nfoo(bar) baz\nfoobar\nabd\nabcde\nxyzw\nxw\n"
      "ababc\nc\n";
  put("ascii.txt", ascii);
  put("mixed.txt", ascii + "\u00e9int \u00fcberlangeswort12\n\u00e9@h\u00f6st.de \u00e7a x \u00e9\n" + ascii +
                       "q\x0Bint w\n" + ascii + "last int\x0B");
  put("first.txt", "\u00e9\n" + ascii + "tail int");
  put("crlf.txt", "int a\r\nbob@x.y\r\n");
  // Characters above ASCII beside the one byte a short run is found by: only the engine can place them.
  put("around.txt", "\u20acx1\nab\u20acx\n\u00e9x\u00e9\n\u00e9\u20acx-\nq\u00e9x9\n1x\u20ac\nzx\u00e9\n");
  const char* patterns[] = {
      "(\\bint)\\s", "[^\\W_]{12}", "[\\W\\d]x[\\W\\d]", "\\w+@\\w+\\.\\w+", "@",
      "\\d@\\w",     "foo(bar)",    "(foo)+bar",         "(?:foo)(bar)",     "ab(c(d|e))",
      "x(yz)?w",     "(ab){0,2}c",  "(ab){1,2}c",        "(a|b)x",           "\\bx\\b",
      "int$",        "^int",        "(\\w)(\\s)(\\w)", "a.c", "\\dx\\d", "[^a]x[^c]", "x\\s\\w", "\\Wx\\W", ".x.",
  };
  for (const char* pattern : patterns) {
    const auto theirs = ripgrep_lines(pattern, false);
    EXPECT_EQ(our_lines(pattern, false), theirs) << pattern;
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
        // Bytes that are not UTF-8 are no characters: no class matches them, as none does for ripgrep.
        std::size_t b = 0, e = 0;
        if (pattern->find_in_line(line, b, e)) engine.insert(std::string(file) + ":" + std::to_string(n));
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

// A pattern that is one class under a counted repeat is settled by the bytes of each line when the line
// holds that many members of ASCII in a row, and goes to the engine only when it does not and holds a byte
// above ASCII, a vertical tab or a carriage return inside it: every mode finds exactly the lines the engine
// alone finds, and ripgrep's.
TEST_F(GrepEngine, CountedClassPatternsFindWhatTheEngineAloneFinds) {
  put("runs.txt",
      "abcdefghijkl\n"
      "abcdefghijk_\n"
      "abcdefghijk\xC3\xA9\n"  // é is a letter: twelve of them
      "abcde\xC3\xA9"
      "fghij\n"
      "abc\xC2\xB7"
      "defghijklmn\n"  // a middle dot is none
      "bad\xFF"
      "abcdefghi\n"
      "2024 and \xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4\n"
      "12 345 6789\n"
      "ABCDEF ghijk\n"
      "  \t \x0B  \n"
      "a\x0B"
      "b\n"
      "\n"
      "last abcdefghijklmnop");
  put("crlf.txt", "abcdefghijkl\r\nxy\r\n  \r\nQRS\r\n");
  struct Case {
    const char* pattern;
    bool case_insensitive;
  } cases[] = {
      {"[^\\W_]{12}", false}, {"\\d{4}", false}, {"\\w{3,}", false},        {"[A-Z]{2,5}", false},
      {".{5}", false},        {"\\s{2}", false}, {"[a-z]{3}", true},        {"\\p{L}{11}", false},
      {"[^\\W_]{3}?", false}, {"\\S{6}", false}, {"[[:alpha:]]{4}", false}, {"\\W{2}", false},
  };
  for (const auto& c : cases) {
    std::string error;
    auto pattern = GrepPattern::compile(c.pattern, c.case_insensitive, false, &error);
    ASSERT_TRUE(pattern) << c.pattern << ": " << error;
    EXPECT_NE(pattern->class_run(), nullptr) << c.pattern << " should be read as a counted class";
    std::set<std::string> engine;
    for (const char* file : {"runs.txt", "crlf.txt"}) {
      std::ifstream in(root_ / file, std::ios::binary);
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t b = 0, e = 0;
        if (pattern->find_in_line(line, b, e)) engine.insert(std::string(file) + ":" + std::to_string(n));
      }
    }
    EXPECT_FALSE(engine.empty()) << c.pattern;
    EXPECT_EQ(our_lines(c.pattern, c.case_insensitive), engine) << c.pattern;
    EXPECT_EQ(ripgrep_lines(c.pattern, c.case_insensitive), engine) << c.pattern;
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
  // Anything more than one class under a count keeps the general road.
  for (const char* other : {"\\p{Han}{2}", "\\w{1}", "\\w{0,3}", "(\\w){3}", "\\w{3}x", "\\w{2}+"}) {
    std::string error;
    auto pattern = GrepPattern::compile(other, false, false, &error);
    if (pattern) {
      EXPECT_EQ(pattern->class_run(), nullptr) << other;
    }
  }
}

// A short run of single characters with word edges among them, plain groups and fixed repeats is checked
// in place at each occurrence of its literals, and only a place beside a byte above ASCII goes to the
// engine: every mode finds exactly the lines the engine alone finds, and ripgrep's, with word characters
// above ASCII, invalid bytes and vertical tabs beside the edges, a run at the text's ends, and a byte above
// ASCII before the run that leaves fewer characters on the line than the run has before its literal.
TEST_F(GrepEngine, FixedRunsWithEdgesFindWhatTheEngineAloneFinds) {
  put("edges.txt",
      "string thing\n"
      "ing alone\n"
      "sing\xC3\xA9 no edge after\n"  // é is a word character
      "\xC3\xA9ing x\n"               // ...and before
      "\xC2\xB7ing \xC2\xB7\n"        // a middle dot is not
      "_ing\n"
      "print(int x)\n"
      "uint y; int\tz\n"
      "int\x0Bv\n"  // a vertical tab is a space to Unicode
      "\xC3\xA9int w\n"
      "\xC2\xB7int q\n"
      "bad\xFFing \xFFint k\n"
      "2024-01-02 and 1999-1-01\n"
      "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4-01-02\n"  // Arabic-Indic digits are digits
      "x12024-01-023\n"
      "q\n\xC3\xA9"
      "ab xyzab\n"
      "std::x (std)::y\n"
      "int *p; (int) *q; sint *r\n"
      "ending");
  put("start.txt", "ing\nint\n");
  put("crlf.txt", "thing\r\nint \r\n2024-01-02\r\n");
  struct Case {
    const char* pattern;
    bool fixed;  // read as a fixed run
  } cases[] = {
      {"(\\bint)\\s", true},  {"\\Bing\\b", true},    {"\\w\\Bing\\b", true}, {"\\d{4}-\\d{2}-\\d{2}", true},
      {"\\bint\\b", true},    {"\\bing", true},       {"ing\\B", true},       {"(\\bstd)::", true},
      {"(int\\b) \\*", true}, {"(?:\\bs)(t)d", true}, {"...ab", true},        {"\\bx\\b", true},
      {"\\b\\bint", true},    {"\\b\\Bint", false},   {"(int)+", false},      {"\\d{2,4}-", false},
      {"(?i:in)t", false},    {"(in|on)t", false},    {"\\b(int\\b", false},  {"\\b{2}int", false},
  };
  for (const auto& c : cases) {
    std::string error;
    auto pattern = GrepPattern::compile(c.pattern, false, false, &error);
    if (!pattern) {
      EXPECT_FALSE(c.fixed) << c.pattern << ": " << error;
      continue;
    }
    EXPECT_EQ(pattern->fixed_run() != nullptr, c.fixed) << c.pattern;
    std::set<std::string> engine;
    for (const char* file : {"edges.txt", "start.txt", "crlf.txt"}) {
      std::ifstream in(root_ / file, std::ios::binary);
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::size_t b = 0, e = 0;
        if (pattern->find_in_line(line, b, e)) engine.insert(std::string(file) + ":" + std::to_string(n));
      }
    }
    if (c.fixed) {
      EXPECT_FALSE(engine.empty()) << c.pattern << ": the fixture should give the engine something to find";
    }
    EXPECT_EQ(our_lines(c.pattern, false), engine) << c.pattern;
    EXPECT_EQ(ripgrep_lines(c.pattern, false), engine) << c.pattern;
    std::map<std::string, std::uint64_t> per_file;
    for (const auto& line : engine) ++per_file[line.substr(0, line.find(':'))];
    for (const auto mode : {GrepOutputMode::Count, GrepOutputMode::FilesWithMatches}) {
      GrepSearchRequest r;
      r.pattern = c.pattern;
      r.search_path = root_;
      r.workspace_root = root_;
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

// `\W`, `\S` and `\D` beside other members of a class, word edges around Han, and bytes that are not UTF-8
// (a file in EUC-JP) read as ripgrep reads them: its word characters are not the exact engine's own (which
// take "²" and "①" in and leave marks out), and no class or '.' matches an invalid byte.
TEST_F(GrepUnicodeClasses, NegationsBesideOtherMembersAndInvalidBytesAsRipgrep) {
  put("u.txt",
      "a、覚え\n"            // no edge after 覚: え is a word character
      "漢字 かな\n"
      "²½①\n"               // other numbers: not word characters, not digits
      "x²\n"
      "naïve\n"
      "e\u0301x\n"            // a combining mark is a word character
      "\u24B6\u24B7\n"        // circled letters: alphabetic, so word characters
      "x_y\n"
      "_\n"
      "٣٤\n"
      "1 2\n"
      "\u3000\u00A0\n"
      "a\u200Db\n"            // a joiner is a word character
      "ab12\n"
      "!!\n");
  // The same text in EUC-JP: its bytes are mostly not UTF-8, and the few pairs that are read as Latin
  // letters, as they do for ripgrep.
  put("euc.txt",
      "\xC6\xFC\xCB\xDC\xB8\xEC\xA4\xCE\xA5\xC6\xA5\xAD\xA5\xB9\xA5\xC8\xA4\xC7\xA4\xB9\xA1\xA3\xA4\xB3\xA4\xEC"
      "\xA4\xCF\xA5\xD5\xA5\xA1\xA5\xA4\xA5\xEB\xA4\xC7\xA4\xB9\n"
      " \xA4\xA2\xA4\xA4\xA4\xA6\xA4\xA8\xA4\xAA\xA4\xAB\xA4\xAD\xA4\xAF\xA4\xB1\xA4\xB3\xA4\xB5\xA4\xB7\xA4\xB9\n"
      "ascii \xC4\xA1 pair\n"
      "x\xFFy\n"
      "plain words only\n");
  const char* patterns[] = {
      "\\b\\p{Han}+", "[\\p{Han}\\W]\\b", "\\P{Han}\\b\\p{Hiragana}", "[\\W\\d]",     "[^\\W\\d]",   "[^\\W_]+",   "^[^\\W_]+$",        "^[\\W\\d]+$",  "[\\W_]",
      "^[^\\W\\s]+$", "\\b\\p{Han}+\\b", "[^\\S][\\S]{20}$", "\\S\\S\\S",  "^\\D+$",     "^\\W+$",
      "^.+$",        "[^a]{3}",      "[\\S\\d]x",  "[^\\S\\d]",         "[\\D]{4}",     "\\b\\w+\\b",
      "x.y",         "[^\\w\\s]",    "\\Bx",       "^[\\w\\W]$",
  };
  for (const char* pattern : patterns) {
    const auto theirs = ripgrep_lines(pattern, false);
    EXPECT_EQ(our_lines(pattern, false), theirs) << pattern;
    const auto through_tool = tool_lines({{"pattern", pattern}});
    ASSERT_TRUE(through_tool) << pattern << ": " << through_tool.error();
    EXPECT_EQ(*through_tool, theirs) << pattern;
  }
}

// POSIX classes read as ripgrep reads them, in ASCII alone, whichever engine a pattern goes to (the exact
// one takes a word edge, and reads classes in Unicode unless told otherwise), negated, beside other
// members and in either case.
TEST_F(GrepAnswersAsRipgrep, PosixClassesAreAscii) {
  put("p.txt",
      "ABC\n"
      "abc\n"
      "\u00c4rger \u00dcbel\n"  // uppercase beyond ASCII
      "\u03a9mega \u0394elta\n"
      "\u00e4\u00f6\u00fc\u00df\n"  // lowercase beyond ASCII
      "\u0663\u0664 digits\n"       // Arabic-Indic digits
      "42\n"
      "\u00a0\u3000\n"              // white space beyond ASCII
      "tab\there\n"
      "\u00ab\u00bb\u2014\n"       // punctuation beyond ASCII
      "!?\n"
      "_under_\n"
      "\u212a \u017f\n"             // the Kelvin sign and the long s: case folds of k and s
      "deadBEEF\n"
      "\x7f\x01\n"
      "\u00e9t\u00e9\n");
  const char* classes[] = {"upper", "lower", "alpha", "digit", "alnum", "space", "blank", "punct",
                           "word",  "xdigit", "cntrl", "graph", "print", "ascii"};
  for (const char* name : classes) {
    const std::string c = std::string("[:") + name + ":]";
    const std::string patterns[] = {
        "[" + c + "]",          "^[" + c + "]+$",      "\\b[" + c + "]",       "[" + c + "]\\b",
        "[^" + c + "]",         "^[^" + c + "]+$",     "\\b[^" + c + "]+\\b", "[[:^" + std::string(name) + ":]]",
        "[" + c + "_\\d]{2}", "\\B[" + c + "0]",
    };
    for (const std::string& pattern : patterns) {
      for (bool folded : {false, true}) {
        SCOPED_TRACE(pattern + (folded ? " (-i)" : ""));
        const auto theirs = ripgrep_lines(pattern, folded);
        EXPECT_EQ(our_lines(pattern, folded), theirs);
        const auto through_tool = tool_lines({{"pattern", pattern}, {"-i", folded}});
        ASSERT_TRUE(through_tool) << through_tool.error();
        EXPECT_EQ(*through_tool, theirs);
      }
    }
  }
}

// The lines shown of a file with invalid bytes carry U+FFFD where the bytes were, as before.
TEST_F(GrepUnicodeClasses, InvalidBytesAreShownAsReplacementCharacters) {
  put("bad.txt", "ok \xA4\xA2 mark\nnext\n");
  GrepSearchRequest r;
  r.pattern = "mark";
  r.search_path = root_;
  r.workspace_root = root_;
  r.mode = GrepOutputMode::Content;
  r.line_numbers = true;
  auto outcome = run_grep_search(r);
  ASSERT_TRUE(outcome) << tool_error_text(outcome.error());
  ASSERT_EQ(outcome->content_lines.size(), 1u);
  EXPECT_EQ(outcome->content_lines[0], "bad.txt:1:ok \xEF\xBF\xBD\xEF\xBF\xBD mark");
  r.pattern = "\xEF\xBF\xBD";  // a U+FFFD of the pattern is a character of the file, never an invalid byte
  outcome = run_grep_search(r);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->content_lines.empty());
}

// Patterns a model writes that take a backtracking engine exponential time (nested repeats, most of all
// before a word edge), over runs that make them do so: through the Grep tool each call ends, with
// ripgrep's lines or with the error that asks for a narrower pattern, and never with lines ripgrep does
// not find.
TEST_F(GrepBoundedPatterns, AdversarialPatternsEndWithRipgrepsLinesOrAClearError) {
  std::string runs;
  for (int i = 0; i < 2000; ++i) runs += std::string(40, 'a') + "\xC3\xA9\n";
  put("runs.txt", runs);
  std::string words;
  for (int i = 0; i < 500; ++i) words += "word word word word word word word word word word\xC3\xA9\n";
  put("words.txt", words);
  put("line.txt", std::string(1 << 20, 'a') + "\xC3\xA9\n");
  put("small.txt", "aaaa b\nx é\n");
  const char* patterns[] = {
      "(a|aa)+\\b\xC3\xA9", "(\\w+\\s?)+\\b\xC3\xA9", "([^\\W]+)+\\b\xC3\xA9", "(a|aa)*\\b", "(a+)+\\b",
      "(a*)*\\bb",          "(\\w+\\s?)+$",           "(a|a)*\\Bx",            "^(\\w+\\s?)*\\b$", "(.*a){12}\\b",
      "(a+)+$",             "(x+x+)+y",               "([\\w\\W]+)+\\b!",
  };
  for (const char* pattern : patterns) {
    const auto ours = tool_lines({{"pattern", pattern}});
    if (ours) {
      EXPECT_EQ(*ours, ripgrep_lines(pattern, false)) << pattern;
    } else {
      EXPECT_NE(ours.error().find("The pattern is too costly to match exactly: narrow it"), std::string::npos)
          << pattern << ": " << ours.error();
      EXPECT_NE(ours.error().find("模式过于复杂"), std::string::npos) << ours.error();
    }
  }
}

// Lines the backtracking matcher gives up on (nested repeats before a Unicode word edge, over lines above
// ASCII where RE2's reading is not the exact one) are settled by the automaton, which reads the same
// pattern exactly: each of these calls answers, with ripgrep's lines.
TEST_F(GrepBoundedPatterns, LinesTheBacktrackingMatcherGivesUpOnAreSettledExactly) {
  std::string runs;
  for (int i = 0; i < 60; ++i) runs += std::string(40, 'a') + "\xC3\xA9\n";
  put("runs.txt", runs);
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word word word word word word word word word word\xC3\xA9\n";
  words +=
      "w\xC3\xA9 x\xC3\xA9"
      "b!\n";
  put("words.txt", words);
  put("small.txt",
      "aaaa b\nx \xC3\xA9\n\xC3\xA9"
      "aa b\n");
  const char* patterns[] = {
      "(a|aa)+\\b\xC3\xA9",
      "(\\w+\\s?)+\\b\xC3\xA9",
      "([^\\W]+)+\\b\xC3\xA9",
      "(a|aa)*\\b",
      "(a+)+\\b",
      "(\\w+\\s?)+$",
      "(a|a)*\\Bx",
      "(\\w+\\s?)+\\b!",
  };
  for (const char* pattern : patterns) {
    const auto ours = tool_lines({{"pattern", pattern}});
    ASSERT_TRUE(ours.has_value()) << pattern << ": " << ours.error();
    EXPECT_EQ(*ours, ripgrep_lines(pattern, false)) << pattern;
  }
}

// Many small files whose every line takes the backtracking matcher to its limits (nested repeats before
// an edge, beside a Han letter): after the first few, the automaton reads each line first, so the call
// answers with ripgrep's lines well within a budget that the matcher's limits on every file would pass
// (a time bound of 4 s: 1 s of the exact engine's work).
TEST_F(GrepBoundedPatterns, LineAfterLineTheMatcherGivesUpOnGoesToTheAutomatonFirst) {
  const std::string line = std::string(150, 'a') + "\xE6\xB1\x89\n";  // a Han letter: no edge before it
  for (int i = 0; i < 400; ++i) put("d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt", line);
  put("d9/hit.txt", std::string(150, 'a') + " \xE6\xB1\x89\n");
  for (const char* pattern : {"(a|aa)+\\b\\p{Han}", "(a|aa)+\\b\\s\\p{Han}", "(a+)+\\b\\p{Han}"}) {
    EXPECT_EQ(our_lines(pattern, false, {}, std::chrono::seconds(4)), ripgrep_lines(pattern, false)) << pattern;
    const auto through_tool = tool_lines({{"pattern", pattern}});
    ASSERT_TRUE(through_tool.has_value()) << pattern << ": " << through_tool.error();
    EXPECT_EQ(*through_tool, ripgrep_lines(pattern, false)) << pattern;
  }
}

// The exact engine's work over many files shares one budget, a quarter of the time bound: a pattern that
// costs it dearly on every file's long line (a counted repeat of nested ones keeps many of the
// automaton's states alive at each character) ends the call with the engine's error, never the time
// bound's.
TEST_F(GrepBoundedPatterns, TheExactEnginesWorkOverManyFilesSharesOneBudget) {
  std::string line;
  while (line.size() < 20 * 1024) line += "word ";
  line += "word\xE6\xBC\xA2\n";  // a Han letter after a word: no edge before it
  for (int i = 0; i < 300; ++i) put("d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt", line);
  GrepSearchRequest r;
  r.pattern = "(\\w+\\s?){40}\\b\\p{Han}";
  r.search_path = root_;
  r.workspace_root = root_;
  r.mode = GrepOutputMode::FilesWithMatches;
  r.time_limit = std::chrono::seconds(8);
  auto outcome = run_grep_search(r);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(tool_error_text(outcome.error()).find("The pattern is too costly to match exactly"), std::string::npos)
      << tool_error_text(outcome.error());

  // Each such line is settled when asked alone: the call ended on the shared budget, not on a line.
  put("alone/f.txt", line);
  r.search_path = root_ / "alone";
  r.time_limit = std::chrono::seconds(0);
  outcome = run_grep_search(r);
  ASSERT_TRUE(outcome.has_value()) << tool_error_text(outcome.error());
  EXPECT_TRUE(outcome->filenames.empty());
  EXPECT_EQ(outcome->files_searched, 1u);
}

// The call's other bounds: a stop from its run, and the time limit, each end it with its own error.
TEST_F(GrepBoundedPatterns, AStopOrTheTimeLimitEndsTheSearchWithAnError) {
  for (int i = 0; i < 50; ++i) put("d/f" + std::to_string(i) + ".txt", "alpha\nbeta\n");
  struct Case {
    const char* what;
    bool stopped;
    std::chrono::steady_clock::duration limit;
    std::string error;
  } cases[] = {
      {"stopped", true, GREP_TIME_LIMIT, "tool execution failed: 搜索已停止。The search was stopped."},
      {"past the time limit", false, std::chrono::nanoseconds(1),
       "tool execution failed: 搜索超过 0 秒，已停止；请缩小搜索路径、glob 或模式。The search ran longer than 0 s and was stopped: "
       "narrow the path, the glob or the pattern."},
  };
  for (const auto& c : cases) {
    GrepSearchRequest r;
    r.pattern = "beta";
    r.search_path = root_;
    r.workspace_root = root_;
    r.mode = GrepOutputMode::Content;
    r.stopped = [&] { return c.stopped; };
    r.time_limit = c.limit;
    auto outcome = run_grep_search(r);
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(tool_error_text(outcome.error()), c.error) << c.what;
  }
  // Through the tool a cancelled run gets the interrupted-tool answer.
  auto handle = cancellation::new_cancellation_handle();
  cancellation::cancel_handle_with_reason(handle, cancellation::CancellationReason::UserCancelled);
  const auto stopped = tool_lines({{"pattern", "beta"}}, handle);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().find("Tool execution was interrupted by user cancellation."), std::string::npos)
      << stopped.error();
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
