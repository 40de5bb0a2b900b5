// A shell command whose output passes the answer's cap, run for real through the bash stand-in, and the
// round's artifact made from its result: the answer says it was cut, the saved file holds the whole output
// (or, past its own limit, says where it stopped), and no spool file outlives the result.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/chat/tool_result_artifact.h"
#include "runtime/tools/builtin/powershell_tool.h"
#include "runtime/tools/builtin/shell_exit_codes.h"
#include "runtime/tools/builtin/shell_fixture.h"
#include "runtime/tools/builtin/shell_output.h"
#include "runtime/tools/tool_catalog.h"

namespace tarvo::runtime {
namespace {

namespace fs = std::filesystem;
using tools::ToolCallResult;
using tools::ToolExecutionContext;

// Each call runs a real command in the fixture's workspace; conv_ lies under the fixture root and
// plays the conversation folder whose tool-results directory the tests inspect.
class ShellSavedOutput : public tools::builtin::shell_test::ShellFixture {
 protected:
  // Runs the tool's coroutine on the fixture's executor and blocks the test thread on its future.
  // with_conversation decides whether the context gets a conversation_dir; without one the tests
  // expect a truncated answer but no saved_output.
  ToolCallResult call(const std::string& command, bool with_conversation) {
    tools::builtin::PowerShellTool tool(tools::builtin::shell_test::standin_shell());
    ToolExecutionContext c;
    c.conversation_id = "conv-1";
    c.run_id = "run-1";
    c.tool_call_id = "call-1";
    c.cancellation = cancellation::new_cancellation_handle();
    auto capability = std::make_shared<tools::CapabilityContext>();
    capability->primary_root = workspace_;
    c.capability_context = capability;
    if (with_conversation) c.conversation_dir = conv_;
    auto future = boost::asio::co_spawn(rt_.executor(), tool.call(nlohmann::json{{"command", command}}, c),
                                        boost::asio::use_future);
    // A hung command becomes a test failure plus an error result after 120 seconds, so get() below
    // is reached only once the future is ready and cannot block.
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not finish within 120 s";
      return tl::unexpected(tools::execution_failed("late"));
    }
    return future.get();
  }
  // Files of the conversation's tool-results folder other than the artifacts and their manifest.
  std::vector<std::string> spool_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overloads keep a missing tool-results folder from throwing: ec is set, the
    // loop body never runs and the list comes back empty. Matching on the .partial extension is
    // what leaves artifacts and their manifest out.
    for (fs::directory_iterator it(conv_ / "tool-results", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".partial") out.push_back(it->path().filename().string());
    return out;
  }
  fs::path conv_ = root() / "conv";
};

// Builds what `seq 1 last` prints, with a newline after the last number too, so sizes and contents
// can be compared byte for byte.
std::string seq_text(int last) {
  std::string out;
  for (int i = 1; i <= last; ++i) out += std::to_string(i) + "\n";
  return out;
}

std::string field(const std::string& marker, const std::string& prefix) {
  const auto at = marker.find("\n" + prefix);
  if (at == std::string::npos) return "<none>";
  const auto start = at + 1 + prefix.size();
  return marker.substr(start, marker.find('\n', start) - start);
}

TEST_F(ShellSavedOutput, TheAnswerSaysItWasCutAndTheArtifactHoldsTheWholeOutput) {
  const std::string whole = seq_text(200000);  // 1,288,895 bytes
  struct Case {
    const char* what;
    std::string command;
    bool conversation;
    std::uint64_t printed;
    std::string saved;  // the artifact's content; empty: no artifact from the saved output
    bool cut_line;      // the marker says the saved file stopped at its limit
  };
  // The second case works only while kSavedOutputCap is below 70,000,000: printed keeps the full
  // count, while saved is exactly the cap's worth of 'a'. The third prints the same as the first
  // but has nowhere to save it.
  const Case cases[] = {
      {"past the answer's cap", "seq 1 200000", true, whole.size(), whole, false},
      {"past the saved file's limit", "head -c 70000000 /dev/zero | tr '\\0' 'a'", true, 70000000,
       std::string(tools::kSavedOutputCap, 'a'), true},
      {"no conversation folder", "seq 1 200000", false, whole.size(), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Starting from an empty folder makes the later count of one spool file belong to this case
    // alone.
    fs::remove_all(conv_, ec);
    fs::create_directories(conv_);
    {
      // r, and the copy of it inside done, live only in this inner block. The spool check after
      // the block depends on both being destroyed by then.
      auto r = call(c.command, c.conversation);
      ASSERT_TRUE(r) << tools::tool_error_text(r.error());
      EXPECT_EQ(r->data["truncated"], true);
      const std::string& shown = r->data["stdout_stderr"].get_ref<const std::string&>();
      EXPECT_LE(shown.size(), tools::builtin::kShellOutputCap);
      // The notice names two sizes: the bytes shown in the answer and the bytes the command
      // printed. The second is not limited by what could be saved, so it is 70,000,000 in the cut
      // case.
      EXPECT_TRUE(r->content.ends_with(tools::builtin::truncation_notice(shown.size(), c.printed)))
          << r->content.substr(r->content.size() - std::min<std::size_t>(300, r->content.size()));
      ASSERT_EQ(r->saved_output != nullptr, !c.saved.empty());
      if (c.saved.empty()) continue;
      EXPECT_EQ(spool_files().size(), 1u) << "the whole output waits beside the tool results";

      query_engine::outcome::Completed done{"call-1", "PowerShell", *r, "tool-1", tools::kDefaultResultSizeLimit, {}, {}, false};
      auto markers = chat::persist_tool_result_artifact(conv_, std::vector<query_engine::ToolCallOutcome>{done});
      ASSERT_EQ(markers.count("call-1"), 1u);
      const std::string& marker = markers["call-1"];
      const fs::path file = field(marker, "Full output saved to: ");
      EXPECT_EQ(fs::file_size(file), c.saved.size());
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of a megabyte or
      // more, which EXPECT_EQ would do.
      EXPECT_TRUE(tarvo::testing::read_text_file(file) == c.saved) << "the artifact is the whole output";
      EXPECT_EQ(field(marker, "Original chars: "), std::to_string(c.saved.size()));
      const std::string cut_line = "Saved file incomplete: the command printed " + std::to_string(c.printed) +
                                   " bytes; only the first " + std::to_string(c.saved.size()) +
                                   " bytes were saved (the limit of a saved output).";
      EXPECT_EQ(field(marker, "Saved file incomplete: ") != "<none>", c.cut_line) << marker.substr(0, 600);
      if (c.cut_line) {
        // The surrounding newlines require the whole sentence to stand on its own line, directly
        // before the Note line.
        EXPECT_NE(marker.find("\n" + cut_line + "\nNote: "), std::string::npos);
      }
    }
    EXPECT_EQ(spool_files(), std::vector<std::string>{}) << "the spool goes with the last copy of the result";
  }
}

TEST_F(ShellSavedOutput, AnAnswerWithinTheCapIsWholeAndAFailedCommandSaysItsOutputWasCut) {
  fs::create_directories(conv_);
  auto small = call("seq 1 1000", true);
  ASSERT_TRUE(small) << tools::tool_error_text(small.error());
  EXPECT_EQ(small->content, seq_text(1000));
  EXPECT_EQ(small->data["truncated"], false);
  EXPECT_EQ(small->saved_output, nullptr);

  // The non-zero exit turns the call into an error, which has no result to carry a saved file. The
  // error text must still give the full count, 1,288,895 bytes, and no spool may remain.
  auto failed = call("seq 1 200000; exit 3", true);
  ASSERT_FALSE(failed);
  const std::string text = tools::tool_error_text(failed.error());
  EXPECT_NE(text.find("命令共输出 " + std::to_string(seq_text(200000).size()) + " 字节"), std::string::npos)
      << text.substr(text.size() - std::min<std::size_t>(400, text.size()));
  EXPECT_EQ(spool_files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarvo::runtime
