#include "runtime/chat/safeguard.h"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::runtime::chat {
namespace {

using Files = std::vector<std::string>;

// `n` copies of `c` and then `tail`, appended in place: g++ 12's optimiser misreads
// `std::string(n, c) + "..."` as an overflow.
std::string repeated_then(std::size_t n, char c, const char* tail) {
  std::string out(n, c);
  out += tail;
  return out;
}

TEST(FileMentionSafeguard, CollectsOnlyTheFilesARequestAsksToProduce) {
  struct Case {
    const char* message;
    Files expected;
  };
  const Case cases[] = {
      // No trigger phrase: nothing, although a file is named.
      {"Please summarise notes.md", {}},
      // The input is worded as read, the output after the verb.
      {"Read data.csv and write the summary to report.md", {"report.md"}},
      // Do-not-modify in the near window.
      {"Create out/report.md; do not modify config.yaml", {"out/report.md"}},
      // A location phrase after the mention drops it; the later verb keeps the other.
      {"report.md is located in the docs folder, create a summary.md", {"summary.md"}},
      // Backslashes become slashes; the code span and the bare pattern find the same mention once.
      {"save to `out\\final.md`", {"out/final.md"}},
      {"write `../x.md` please", {}},
      // A bare name is shadowed by a path ending in it.
      {"Write result.json and also build/result.json", {"build/result.json"}},
      // A "." followed by a digit does not end the sentence.
      {"Write the release 2.0 summary into summary.md", {"summary.md"}},
      // The longer extension wins.
      {"Export data.jsonl", {"data.jsonl"}},
      {"Generate model.pth and app.tsx", {"app.tsx", "model.pth"}},
      // Byte order: upper case first; each once.
      {"Create b.md, B.md and b.md", {"B.md", "b.md"}},
      // A sentence end before the mention hides the verb of the earlier sentence.
      {"Create a plan. Then summarise notes.md", {}},
      // Neither verb nor input phrase: only a workspace-root phrase after the mention decides.
      {"报告 notes.md in the workspace root", {"notes.md"}},
      {"报告 notes.md somewhere", {}},
      // A tie between input and output counts as output ("saved under" begins with "save").
      {"the results saved under out/result.csv", {"out/result.csv"}},
      // Chinese verbs and the Chinese do-not-modify phrase.
      {"请生成 报告.md，不要修改 配置.yaml", {}},
      {"请生成 `报告.md`，不要修改 `配置.yaml`", {"报告.md"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collect_requested_output_files(c.message), c.expected) << c.message;
  }
}

TEST(FileMentionSafeguard, NormalisesMentionsAndRefusesUnsafeOnes) {
  struct Case {
    std::string candidate;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"  \"out/report.md\",", "out/report.md"},
      {"(notes.md)", "notes.md"},
      {"「x」.md", "「x」.md"},
      {"：结果.md；", "结果.md"},
      {"out\\sub\\a.txt", "out/sub/a.txt"},
      {"./a.md", "./a.md"},
      {"", std::nullopt},
      {"\"\"", std::nullopt},
      {"/abs/a.md", std::nullopt},
      {"dir/", std::nullopt},
      {"a/../b.md", std::nullopt},
      {"..", std::nullopt},
      {"C:a.md", std::nullopt},
      {"c:\\a.md", std::nullopt},
      {"\\\\server\\share\\a.md", std::nullopt},
      {"ftp://h/a.md", std::nullopt},
      {std::string("a\0b.md", 6), std::nullopt},
      {"Makefile", std::nullopt},
      {"dir.d/Makefile", std::nullopt},
      {repeated_then(178, 'a', ".md"), std::nullopt},  // 181 bytes
      {repeated_then(177, 'a', ".md"), repeated_then(177, 'a', ".md")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_file_mention(c.candidate), c.expected) << c.candidate;
  }
}

TEST(FileMentionSafeguard, BareNamesAreShadowedOnlyByPathsEndingInThem) {
  const Files mentions = {"a/b/report.md", "c/notes.md", "report.md", "summary.md"};
  const auto names = path_mention_file_names(mentions);
  EXPECT_EQ(names, (std::set<std::string>{"notes.md", "report.md"}));
  EXPECT_FALSE(keep_unshadowed_mention(names, "report.md"));
  EXPECT_TRUE(keep_unshadowed_mention(names, "summary.md"));
  EXPECT_TRUE(keep_unshadowed_mention(names, "a/b/report.md"));
}

TEST(FileMentionSafeguard, WindowsCutAtCharacterBoundaries) {
  // Multi-byte text right around the 24- and 96-byte window edges must neither crash nor split a character;
  // the verb far before the mention lies outside the sentence window.
  std::string far = "write ";
  for (int i = 0; i < 40; ++i) far += "字";
  far += " out.md";
  EXPECT_TRUE(collect_requested_output_files(far).empty());
  std::string near = "";
  for (int i = 0; i < 40; ++i) near += "字";
  near += " 生成 out.md";
  EXPECT_EQ(collect_requested_output_files(near), Files{"out.md"});
  // A range that starts inside a character is moved back to its start.
  const std::size_t at = near.find("成");
  EXPECT_FALSE(is_output_file_mention(near, at + 1, at + 3));
}

}  // namespace
}  // namespace tarvo::runtime::chat
