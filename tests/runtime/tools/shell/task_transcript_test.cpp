/*
 * Checks how transcript lines become JSON text and how they are appended to a file. The line
 * builders fill only the fields their kind needs, the serializer turns them into one JSON object,
 * and the append adds that object plus a newline, creating parent folders on the way. Failure to
 * create a folder must come back as an error value with a message.
 */
#include "runtime/tools/shell/task_transcript.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::runtime::tools::shell {
namespace {

// Binary mode keeps the newline bytes as written, so the comparison sees the exact file. A file
// that can't be opened reads as an empty string.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ShellTranscript, LinesKeepKeyOrderAndLeaveOutAbsentKeys) {
  TranscriptLine with_calls = assistant_transcript_line("x");
  with_calls.tool_calls = std::vector<TranscriptToolCall>{{"c1", "Read", nlohmann::json{{"path", "a"}}}};
  with_calls.from = "w1";
  struct Case {
    TranscriptLine line;
    std::string_view json;
  };
  const Case cases[] = {
      {shell_task_opening_line("call-1", "Background command started: echo \"a\"\nb"),
       R"({"role":"tool","content":"Background command started: echo \"a\"\nb","tool_call_id":"call-1","tool_name":"PowerShell"})"},
      {tool_output_transcript_line("中文输出"), R"({"role":"tool","content":"中文输出"})"},
      {assistant_transcript_line(""), R"({"role":"assistant","content":""})"},
      {error_transcript_line("Background command \"d\" was stopped"),
       R"({"role":"tool","content":"","error":"Background command \"d\" was stopped"})"},
      {with_calls,
       R"({"role":"assistant","content":"x","tool_calls":[{"id":"c1","name":"Read","arguments":{"path":"a"}}],"from":"w1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript_line_json(c.line), c.json);
}

TEST(ShellTranscript, AppendCreatesTasksFolderAndWritesOnePhysicalLinePerAppend) {
  testing::TempDir dir;
  const auto path = dir.path() / "conv" / "tasks" / "b0123abcd.jsonl";
  ASSERT_TRUE(append_transcript_line(path, shell_task_opening_line("t", "line one\nstill one")).has_value());
  ASSERT_TRUE(append_transcript_line(path, tool_output_transcript_line("out")).has_value());
  // The line break inside the content is escaped to `\n`, so two appends give exactly two physical
  // lines and a reader can split the file on newlines.
  EXPECT_EQ(read_all(path),
            "{\"role\":\"tool\",\"content\":\"line one\\nstill one\",\"tool_call_id\":\"t\",\"tool_name\":"
            "\"PowerShell\"}\n{\"role\":\"tool\",\"content\":\"out\"}\n");
}

TEST(ShellTranscript, AppendFailsWhenTheFolderCannotBeMade) {
  testing::TempDir dir;
  // The temporary stream closes at the end of this statement, so the file exists before the append
  // tries to use its path as a folder.
  std::ofstream(dir.path() / "file") << "x";  // a file where the folder would go
  auto st = append_transcript_line(dir.path() / "file" / "tasks" / "b1.jsonl", assistant_transcript_line("x"));
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().message().empty());
}

}  // namespace
}  // namespace tarvo::runtime::tools::shell
