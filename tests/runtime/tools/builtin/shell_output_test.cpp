#include "runtime/tools/builtin/shell_output.h"

#include <gtest/gtest.h>

#include "runtime/tools/builtin/shell_exit_codes.h"
#include "shell_fixture.h"
#include "support/runtime_events.h"

namespace tarvo::runtime::tools::builtin {
namespace {

namespace fs = std::filesystem;

using ShellOutput = shell_test::ShellFixture;

TEST_F(ShellOutput, SizesAroundTheCap) {
  struct Case {
    std::size_t bytes;
    bool truncated;
  };
  for (const Case c : {Case{524288, false}, Case{600000, true}, Case{8191, false}}) {
    SCOPED_TRACE(c.bytes);
    auto out = run(request("head -c " + std::to_string(c.bytes) + " /dev/zero | tr '\\0' a"));
    ASSERT_TRUE(out) << out.error().message();
    const std::string text = out->data["stdout_stderr"];
    EXPECT_EQ(text.size(), std::min<std::size_t>(c.bytes, kShellOutputCap));
    EXPECT_EQ(text.find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(out->data["truncated"], c.truncated);
    EXPECT_EQ(out->data["stream_timed_out"], false);
  }
}

// Characters split across reads come out whole, because the buffer is decoded at once.
TEST_F(ShellOutput, MultiByteTextAcrossChunks) {
  auto out = run(request("for i in $(seq 1 3000); do printf '\\xe4\\xbd\\xa0\\xe5\\xa5\\xbd'; done"));
  ASSERT_TRUE(out) << out.error().message();
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += "你好";
  EXPECT_EQ(out->content, expected);
}

TEST_F(ShellOutput, StandardErrorIsMergedIn) {
  auto out = run(request("echo out; echo err >&2; exit 0"));
  ASSERT_TRUE(out) << out.error().message();
  const std::string text = out->content;
  EXPECT_NE(text.find("out\n"), std::string::npos);
  EXPECT_NE(text.find("err\n"), std::string::npos);
  EXPECT_EQ(text.size(), 8u);
}

// The command ends at once but leaves a process holding both pipes: collection stops after the grace
// period, keeps what was printed and says why; the left-over process is not killed.
TEST_F(ShellOutput, PipesHeldOpenEndAfterTheGracePeriod) {
  auto out = run(request("(sleep 30 & echo $! > holder.pid); echo x"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->data["stream_timed_out"], true);
  EXPECT_EQ(out->data["reader_aborted"], true);
  EXPECT_EQ(out->data["exit_code"], 0);
  EXPECT_EQ(out->data["stdout_stderr"], "x\n");
  EXPECT_EQ(out->content, "x\n\n\n" + std::string(kPipeNotice));
  const int holder = std::atoi(tarvo::testing::read_text_file(workspace_ / "holder.pid").c_str());
  ASSERT_GT(holder, 0);
  EXPECT_EQ(::kill(holder, 0), 0) << "a normal exit must not kill what the command left running";
}

// Taken from the snapshot after the grace period, output that fills the buffer exactly counts as cut,
// since the reader may have had more to store.
TEST_F(ShellOutput, ExactCapFromTheSnapshotCountsAsTruncated) {
  auto out = run(request("head -c 524288 /dev/zero | tr '\\0' a; (sleep 30 &)"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->data["stream_timed_out"], true);
  EXPECT_EQ(out->data["truncated"], true);
  EXPECT_EQ(out->data["stdout_stderr"].get<std::string>().size(), 524288u);
}

TEST_F(ShellOutput, BlankOutputWithANoticeGivesTheNoticeAlone) {
  auto out = run(request("(sleep 30 &)"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->content, std::string(kPipeNotice));
}

// The reader on its own: a transcript attached while it runs receives everything, the part beyond the
// cap too, while the buffer stops at the cap.
TEST_F(ShellOutput, TranscriptReceivesOutputBeyondTheCap) {
  auto child = platform::Command("/bin/sh")
                   .args({"-c", "read go; head -c 600000 /dev/zero | tr '\\0' b"})
                   .set_stdin(platform::Stdio::pipe)
                   .set_stdout(platform::Stdio::pipe)
                   .set_stderr(platform::Stdio::pipe)
                   .spawn();
  ASSERT_TRUE(child) << child.error().full_text();
  auto snapshot = std::make_shared<ReaderSnapshot>();
  auto slot = std::make_shared<TranscriptSlot>();
  auto written = std::make_shared<std::string>();
  slot->append = [written](std::string_view bytes, std::string_view label) {
    EXPECT_TRUE(label.starts_with("shell foreground->background"));
    *written += bytes;
    return true;
  };
  auto reader = spawn_output_reader(rt_.executor(), std::move(*child->take_stdout()),
                                    std::move(*child->take_stderr()), snapshot, slot);
  ASSERT_TRUE(child->stdin_pipe()->write_all("go\n"));
  child->stdin_pipe()->close();
  auto collected =
      runtime::testing::run_on(rt_, await_output_reader(reader, snapshot, std::chrono::seconds(20)));
  ASSERT_TRUE(collected && *collected) << (collected ? (*collected).error().message() : "late");
  EXPECT_EQ((*collected)->text.size(), kShellOutputCap);
  EXPECT_TRUE((*collected)->truncated);
  EXPECT_EQ(written->size(), 600000u);
  EXPECT_EQ(written->find_first_not_of('b'), std::string::npos);
  ASSERT_TRUE(child->wait());
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin
