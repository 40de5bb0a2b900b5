#include "common/glob.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
  GlobOptions options = {};
};

constexpr GlobOptions kLiteralSeparator{.case_insensitive = false, .literal_separator = true};
constexpr GlobOptions kCaseInsensitive{.case_insensitive = true};
constexpr GlobOptions kNoEscape{.backslash_escape = false};

TEST(GlobMatch, CasesByOption) {
  const std::vector<GlobCase> cases = {
      // The whole text must match.
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "xabc", false},
      // Case-sensitive unless asked.
      {"ABC", "abc", false},
      {"ABC", "abc", true, kCaseInsensitive},
      {"*.MD", "notes.md", true, kCaseInsensitive},
      {"Ä*", "äb", true, kCaseInsensitive},
      // "*" and "?" cross "/" by default.
      {"/work/*", "/work/a/b.txt", true},
      {"/work/?/b", "/work/a/b", true},
      {"a?c", "a/c", true},
      {"a?c", "ac", false},
      {"?", "é", true},  // one character, not one byte
      {"??", "é", false},
      // With literal_separator they stop at it.
      {"/work/*", "/work/a/b.txt", false, kLiteralSeparator},
      {"/work/*.md", "/work/a.md", true, kLiteralSeparator},
      {"a?c", "a/c", false, kLiteralSeparator},
      {"[!x]", "/", false, kLiteralSeparator},
      // "**" crosses "/" always, and "**/" also stands for no folder at all.
      {"/work/**", "/work/a/b.txt", true, kLiteralSeparator},
      {"/work/**", "/work/", true, kLiteralSeparator},
      {"/work/**", "/work", false, kLiteralSeparator},
      {"a/**/b", "a/b", true, kLiteralSeparator},
      {"a/**/b", "a/x/y/b", true, kLiteralSeparator},
      {"**/*.rs", "main.rs", true, kLiteralSeparator},
      {"**/*.rs", "src/deep/main.rs", true, kLiteralSeparator},
      {"a**b", "a/x/b", true, kLiteralSeparator},
      // Classes.
      {"[abc].txt", "b.txt", true},
      {"[abc].txt", "d.txt", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[*?]", "*", true},
      {"[*?]", "x", false},
      // Alternatives, nested ones too; a comma outside a group is literal.
      {"*.{md,txt}", "a.txt", true},
      {"*.{md,txt}", "a.rs", false},
      {"{a,b{c,d}}", "bd", true},
      {"{a,}x", "x", true},
      {"a,b", "a,b", true},
      // Backslash makes the next character literal, or is itself literal with escapes off.
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a\\[b", "a[b", true},
      {"a\\b", "a\\b", true, kNoEscape},
      {"a\\b", "ab", false, kNoEscape},
      // Regular-expression characters are nothing special.
      {"a.c", "abc", false},
      {"(a)+", "(a)+", true},
      {"^$|", "^$|", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text, c.options), c.matches)
        << "pattern " << c.pattern << " text " << c.text;
  }
}

TEST(GlobMatch, MalformedPatternsFailToCompileAndMatchNothing) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"[abc", "unclosed character class; missing ']'"},
      {"[!", "unclosed character class; missing ']'"},
      {"{a,b", "unclosed alternate group; missing '}'"},
      {"a}", "unopened alternate group; missing '{'"},
      {"[z-a]", "invalid range; 'z' > 'a'"},
      {"abc\\", "dangling '\\'"},
  };
  for (const auto& [pattern, cause] : cases) {
    auto compiled = GlobMatcher::compile(pattern);
    ASSERT_FALSE(compiled) << pattern;
    ASSERT_FALSE(compiled.error().causes().empty()) << pattern;
    EXPECT_EQ(compiled.error().causes().front(), cause) << pattern;
    EXPECT_FALSE(glob_match(pattern, pattern)) << pattern;
    EXPECT_FALSE(glob_match(pattern, "")) << pattern;
  }
}

TEST(GlobMatch, ManyStarsAgainstALongMissStayLinear) {
  // A backtracking matcher takes exponential time here; the test would not finish.
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const std::string text(20000, 'a');
  auto matcher = GlobMatcher::compile(pattern);
  ASSERT_TRUE(matcher);
  EXPECT_FALSE(matcher->matches(text));
  EXPECT_TRUE(matcher->matches(text + "b"));
}

}  // namespace
}  // namespace tarvo
