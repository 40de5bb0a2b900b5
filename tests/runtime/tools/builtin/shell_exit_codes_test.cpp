/*
 * Checks how a finished command is judged and worded: whether its exit code is an error or an
 * ordinary answer, how long output is capped, and which text a failed, interrupted or successful
 * run yields. All of it is tested on literal strings without starting a process, so no fixture is
 * needed.
 */
#include "runtime/tools/builtin/shell_exit_codes.h"

#include <gtest/gtest.h>

#include "runtime/tools/builtin/shell_output.h"

namespace tarvo::runtime::tools::builtin {
namespace {

namespace fs = std::filesystem;

TEST(ShellVerdict, ExitCodeMeaningsByTheLastSegmentsFirstWord) {
  struct Case {
    const char* command;
    int code;
    std::optional<std::string> message;
    bool is_error;
  };
  // Only the last segment decides: "a || test -f x" is judged as test, while "grep x y | " ends in
  // an empty segment and gets no special meaning. Names match by exact case, so "Grep" is an
  // unknown program whose code 1 is an error. For grep, 1 means no match but 2 is still a failure.
  const Case cases[] = {
      {"Get-Content log.txt | grep error", 1, "No matches found", false},
      {"Get-Content log.txt | grep error", 2, std::nullopt, true},
      {"grep x y", 0, std::nullopt, false},
      {"  rg\tneedle", 1, "No matches found", false},
      {"find . -name x", 1, "Some directories were inaccessible", false},
      {"findstr x y", 1, std::nullopt, true},
      {"diff a b", 1, "Files differ", false},
      {"test -f x", 1, "Condition is false", false},
      {"[ -f x ]", 1, "Condition is false", false},
      {"a || test -f x", 1, "Condition is false", false},
      {"grep x y | ", 1, std::nullopt, true},
      {"Grep x y", 1, std::nullopt, true},
      {"exit 3", 3, std::nullopt, true},
      {"true", 0, std::nullopt, false},
      {"", 1, std::nullopt, true},
      // A crash of a listed program is a failure, not an answer.
      {"diff a b", -1, std::nullopt, true},
      {"grep x y", -1073741819, std::nullopt, true},
      {"\xE3\x80\x80grep x", 1, "No matches found", false},  // an ideographic space before the word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " / " + std::to_string(c.code));
    auto v = interpret_exit_code(c.command, c.code);
    EXPECT_EQ(v.message, c.message);
    EXPECT_EQ(v.is_error, c.is_error);
  }
}

TEST(ShellVerdict, CapCutsAtACharacterBoundary) {
  // Text of exactly the cap's length passes unchanged, so the limit is inclusive.
  std::string exact(kShellOutputCap, 'a');
  auto same = cap_output_text(exact);
  EXPECT_FALSE(same.truncated);
  EXPECT_EQ(same.text.size(), kShellOutputCap);

  // "€" is three bytes; it would straddle the cap, so it goes entirely.
  std::string straddling(kShellOutputCap - 1, 'a');
  straddling += "\xE2\x82\xAC tail";
  auto cut = cap_output_text(straddling);
  EXPECT_TRUE(cut.truncated);
  // One byte of room is left, too little for the three-byte character, so the result ends one byte
  // below the cap.
  EXPECT_EQ(cut.text, std::string(kShellOutputCap - 1, 'a'));
}

TEST(ShellVerdict, FailureTexts) {
  const std::string hint127(kCommandNotFoundHint);
  const std::string dep(kDependencyRecoveryHint);
  // The sizes pin the wording of both hints, so an accidental edit shows up here, although the
  // cases below build their expectations from the same constants.
  EXPECT_EQ(hint127.size(), 204u);
  EXPECT_EQ(dep.size(), 345u);
  struct Case {
    const char* name;
    std::string command;
    int code;
    std::string output;
    std::optional<std::string> message;
    std::string expected;
  };
  // The parts come in a fixed order: the headline with the code, any hints, a colon and the
  // command, then the trimmed output on a new line. A given message replaces the standard headline
  // and has the code added in brackets. An empty command drops its colon, and blank output drops
  // its line.
  const Case cases[] = {
      {"plain", "exit 3", 3, "  boom \n", std::nullopt, "Command failed with exit code 3: exit 3\nboom"},
      {"timeout", "sleep 5", 124, "", "Command timed out after 2s",
       "Command timed out after 2s (exit code 124): sleep 5"},
      {"missing program and missing module, in that order", "nosuch", 127,
       "ModuleNotFoundError: No module named 'x'", std::nullopt,
       "Command failed with exit code 127" + hint127 + dep +
           ": nosuch\nModuleNotFoundError: No module named 'x'"},
      {"pep 668 in any case", "pip install x", 1, "see PEP 668", std::nullopt,
       "Command failed with exit code 1" + dep + ": pip install x\nsee PEP 668"},
      {"blank output adds nothing", "x", 2, "\n\n  \n", std::nullopt, "Command failed with exit code 2: x"},
      {"empty command", "", 2, "out", std::nullopt, "Command failed with exit code 2\nout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell_failure_text(c.command, c.code, c.output, c.message), c.expected);
  }
}

// Interruption texts append trimmed output only if something is left of it, and a missing reason
// reads as a plain cancellation.
TEST(ShellVerdict, InterruptionAndSuccessTexts) {
  EXPECT_EQ(interruption_text(cancellation::CancellationReason::UserInterrupt, ""), "Command interrupted");
  EXPECT_EQ(interruption_text(cancellation::CancellationReason::SiblingFailed, " x \n"),
            "Command cancelled due to sibling error\nx");
  EXPECT_EQ(interruption_text(cancellation::CancellationReason::BackgroundRunStopped, "  "), "Command cancelled");
  EXPECT_EQ(interruption_text(std::nullopt, ""), "Command cancelled");

  // Real output is returned untrimmed and the message ignored; the message stands in only when the
  // output is blank.
  EXPECT_EQ(success_content(" out \n", "No matches found"), " out \n");
  EXPECT_EQ(success_content(" \n", std::string("No matches found")), "No matches found");
  EXPECT_EQ(success_content("\n", std::nullopt), "");

  const std::string notice(kPipeNotice);
  EXPECT_EQ(notice.size(), 483u);
  EXPECT_EQ(append_pipe_notice("x\n", false, false), "x\n");
  // The notice follows after two added newlines, on top of the one the output already has. Blank
  // output is replaced by the notice alone.
  EXPECT_EQ(append_pipe_notice("x\n", true, true), "x\n\n\n" + notice);
  EXPECT_EQ(append_pipe_notice(" \n", true, true), notice);
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin
