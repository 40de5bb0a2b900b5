// A Grep call whose answer passes its head, as the round runs it: the round's artifact of the result holds
// the whole answer (the saved file's, not the head's), and the saved file goes with the result.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "runtime/chat/tool_result_artifact.h"
#include "runtime/query_engine/query_engine.h"
#include "runtime/tools/file/grep_answer.h"
#include "runtime/tools/file/grep_tool.h"
#include "runtime/tools/tool_context.h"
#include "support/test_home.h"

namespace tarvo::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads in binary so the comparison sees the exact bytes; a file that cannot be opened gives an
// empty string, which then fails the comparison.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(GrepMemoryBounded, TheRoundsArtifactHoldsTheWholeAnswer) {
  tarvo::testing::TempDir dir;
  const fs::path workspace = fs::canonical(dir.path()) / "ws";
  const fs::path conversation = fs::canonical(dir.path()) / "conv";
  fs::create_directories(workspace);
  std::string text;
  for (int l = 0; l < 40000; ++l) text += "needle line " + std::to_string(l) + "\n";  // about 700 KB
  // The temporary stream closes at the end of this statement, so the text is on disk before Grep
  // reads it.
  std::ofstream(workspace / "a.txt", std::ios::binary) << text;
  auto capability = std::make_shared<tools::CapabilityContext>();
  capability->primary_root = workspace;
  tools::ToolExecutionContext context;
  context.capability_context = capability;
  context.conversation_dir = conversation;
  auto result = tools::file::run_grep_tool(
      json{{"pattern", "needle"}, {"output_mode", "content"}, {"head_limit", 0}}, context);
  ASSERT_TRUE(result.has_value());
  std::string whole;
  for (int l = 0; l < 40000; ++l)
    whole +=
        (l ? "\n" : "") + std::string("a.txt:") + std::to_string(l + 1) + ":needle line " + std::to_string(l);
  ASSERT_GT(whole.size(), tools::file::GREP_INLINE_BYTES);
  ASSERT_NE(result->saved_output, nullptr);
  EXPECT_TRUE(result->content.starts_with(whole.substr(0, tools::file::GREP_INLINE_BYTES)));
  // Copied now, because the result is moved into the outcome below and the path is needed after
  // that outcome is gone.
  const fs::path saved = result->saved_output->path();

  query_engine::outcome::Completed done;
  done.tool_call_id = "call_1";
  done.tool_name = "Grep";
  done.result = std::move(*result);
  std::vector<query_engine::ToolCallOutcome> outcomes;
  outcomes.emplace_back(std::move(done));
  const auto markers = chat::persist_tool_result_artifact(conversation, outcomes);
  ASSERT_EQ(markers.size(), 1u);
  const std::string& marker = markers.begin()->second;
  const std::string prefix = "Full output saved to: ";
  const auto at = marker.find(prefix);
  ASSERT_NE(at, std::string::npos);
  // The path runs from behind the prefix to the end of its line; with no newline the count is huge
  // and substr takes the rest.
  EXPECT_EQ(slurp(marker.substr(at + prefix.size(), marker.find('\n', at) - at - prefix.size())), whole);
  // Destroys the outcome and the saved output it took over, which must remove the file.
  outcomes.clear();
  EXPECT_FALSE(fs::exists(saved));
}

}  // namespace
}  // namespace tarvo::runtime
