/*
 * Checks how tool calls are recognised as writing one of a set of target files. One function
 * compares a single path with the targets; the other goes through a step's calls and returns the
 * ids of those that seem to write one. File tools are judged by their path argument, shell tools
 * by the text of their command.
 */
#include "runtime/chat/write_intent.h"

#include <gtest/gtest.h>

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;

// A target must match up to the end of the path and begin at its start or after a separator, so
// "xout/report.md" and "report.md.bak" both fail. Backslashes count as slashes, and blanks, quotes
// or backticks around the path are ignored.
TEST(WriteIntent, PathNamesTarget) {
  const std::vector<std::string> targets = {"out/report.md"};
  struct Case {
    const char* path;
    bool names;
  };
  const std::vector<Case> cases = {
      {"out/report.md", true},
      {"/home/u/ws/out/report.md", true},
      {"C:\\ws\\out\\report.md", true},
      {" \"out/report.md\" ", true},
      {"`out/report.md`", true},
      {"./out/report.md", true},
      {"xout/report.md", false},
      {"/ws/out/report.md.bak", false},
      {"/ws/out/report.md/inner", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_names_target(c.path, targets), c.names) << c.path;
}

TEST(WriteIntent, CallsThatWriteATarget) {
  const std::vector<std::string> targets = {"out/report.md", "chart.png"};
  struct Case {
    const char* name;
    std::string tool;
    json arguments;
    bool marked;
  };
  // In a command, a target counts when it follows a redirection or shares a segment with a writing
  // word such as Set-Content or savefig. Segments end at ";" and "|", so "tee log.txt | cat
  // out/report.md" only reads the target, and "2>&1" joins streams without naming a file. If
  // "command" is present, "cmd" is ignored, even when "command" is not a string.
  const std::vector<Case> cases = {
      {"write absolute form", "Write", {{"file_path", "/ws/out/report.md"}}, true},
      {"write target in the middle", "Write", {{"file_path", "/ws/out/report.md.tmp"}}, false},
      {"edit relative", "Edit", {{"file_path", "chart.png"}}, true},
      {"write path not a string", "Write", {{"file_path", 3}}, false},
      {"write arguments not an object", "Write", json::array({"out/report.md"}), false},
      {"redirection", "Bash", {{"command", "echo hi > out/report.md"}}, true},
      {"append redirection without blank", "Bash", {{"command", "echo hi >>out/report.md"}}, true},
      {"quoted redirection", "Bash", {{"command", "echo hi > 'out/report.md'; ls"}}, true},
      {"stream redirection first, file second", "Bash", {{"command", "make 2>&1 > out/report.md"}}, true},
      {"only stream redirection", "Bash", {{"command", "cat out/report.md 2>&1 | wc"}}, false},
      {"reading the file", "Bash", {{"command", "cat out/report.md"}}, false},
      {"marker mixed case with backslashes",
       "PowerShell",
       {{"command", "Get-Date | Set-Content -Path out\\report.md"}},
       true},
      {"marker in the previous segment",
       "PowerShell",
       {{"command", "Set-Content x.txt 1; type out/report.md"}},
       false},
      {"marker before a pipe", "Bash", {{"command", "tee log.txt | cat out/report.md"}}, false},
      {"python save", "ShellTask", {{"cmd", "python -c \"plt.savefig('chart.png')\""}}, true},
      {"command wins over cmd", "Bash", {{"command", "ls"}, {"cmd", "echo > chart.png"}}, false},
      {"command not a string",
       "Bash",
       {{"command", json::array({"echo > chart.png"})}, {"cmd", "echo > chart.png"}},
       false},
      {"arguments not an object", "Bash", "echo > chart.png", false},
      {"other tool", "Read", {{"command", "echo > chart.png"}}, false},
      {"redirection to another file", "Bash", {{"command", "echo out/report.md > notes.txt"}}, false},
  };
  for (const auto& c : cases) {
    // Every call is given the same id, so finding it in the result means that this one call was
    // marked.
    const auto marked = detect_write_intent({llm::ToolCall{"id", c.tool, c.arguments}}, targets);
    EXPECT_EQ(marked.count("id") == 1, c.marked) << c.name;
  }
  // With several calls in one step, just the writing ones are returned, by their own ids and
  // across different tools.
  const auto marked = detect_write_intent(
      {llm::ToolCall{"a", "Write", {{"file_path", "chart.png"}}}, llm::ToolCall{"b", "Read", json::object()},
       llm::ToolCall{"c", "Bash", {{"command", "echo > out/report.md"}}}},
      targets);
  EXPECT_EQ(marked, (std::set<std::string>{"a", "c"}));
  // With no targets there is nothing to match, so even a plain Write call is not marked.
  EXPECT_TRUE(detect_write_intent({llm::ToolCall{"a", "Write", {{"file_path", "chart.png"}}}}, {}).empty());
}

}  // namespace
}  // namespace tarvo::runtime::chat
