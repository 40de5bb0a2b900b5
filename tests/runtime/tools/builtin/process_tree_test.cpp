#include "runtime/tools/builtin/process_tree.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "shell_fixture.h"

namespace tarvo::runtime::tools::builtin {
namespace {

namespace fs = std::filesystem;

using ShellKill = shell_test::ShellFixture;

// A timeout or a cancellation ends the whole tree: the shell, its group, and a grandchild that left the
// group with setsid (found through the parent links).
TEST_F(ShellKill, TimeoutAndCancellationLeaveNothingRunning) {
  struct Case {
    const char* name;
    std::string command;
    std::uint64_t timeout_secs;
    std::optional<cancellation::CancellationReason> cancel;
    std::string expected;
  };
  const Case cases[] = {
      {"timeout", "sleep 5", effective_timeout_secs({{"timeout", 1500}}, 120), std::nullopt,
       "Command timed out after 2s (exit code 124): sleep 5"},
      {"timeout with a session leader below", "setsid sleep 30 & (sleep 30 &); sleep 30", 1, std::nullopt,
       "Command timed out after 1s (exit code 124): setsid sleep 30 & (sleep 30 &); sleep 30"},
      {"interrupted", "setsid sleep 30 & sleep 30", 60, cancellation::CancellationReason::UserInterrupt,
       "Command interrupted"},
      {"sibling failed", "sleep 30", 60, cancellation::CancellationReason::SiblingFailed,
       "Command cancelled due to sibling error"},
      {"stopped", "sleep 30", 60, cancellation::CancellationReason::BackgroundRunStopped, "Command cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(c.command, c.timeout_secs);
    if (c.cancel) cancellation::cancel_handle_with_reason(r.cancellation, *c.cancel);
    auto out = run(std::move(r));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.expected);
    EXPECT_TRUE(tarvo::test::wait_until([&] { return shell_test::processes_in(workspace_).empty(); }))
        << shell_test::processes_in(workspace_).size() << " processes left";
  }
}

TEST_F(ShellKill, TimeoutTimeComesFromTheInputRoundedUp) {
  // 1500 ms is a 2 s limit: the command that needs 1 s finishes, the one that needs 3 s does not.
  auto in_time = run(request("sleep 1; echo done", effective_timeout_secs({{"timeout", 1500}}, 120)));
  ASSERT_TRUE(in_time) << in_time.error().message();
  EXPECT_EQ(in_time->content, "done\n");
}

// The platform's tree kill: it reaches a descendant in a session of its own, and after the child was
// reaped it signals nothing, since the ids may belong to other processes by then.
TEST_F(ShellKill, TreeKillReachesDescendantsOnlyBeforeTheReap) {
  auto child = platform::Command("/bin/sh")
                   .args({"-c", "setsid sleep 30 & echo $!; sleep 30"})
                   .cwd(workspace_)
                   .set_stdout(platform::Stdio::pipe)
                   .spawn();
  ASSERT_TRUE(child);
  auto line = child->stdout_pipe()->read_line();
  ASSERT_TRUE(line && *line);
  const int escaped = std::atoi((*line)->c_str());
  ASSERT_TRUE(tarvo::test::wait_until([&] { return ::getsid(escaped) == escaped; })) << "setsid did not run";
  auto found = platform::process_descendants(child->pid());
  EXPECT_NE(std::find(found.begin(), found.end(), escaped), found.end());
  ASSERT_TRUE(child->kill_tree());
  ASSERT_TRUE(child->wait());
  EXPECT_TRUE(tarvo::test::wait_until([&] { return shell_test::processes_in(workspace_).empty(); }));

  auto leaves = platform::Command("/bin/sh")
                    .args({"-c", "sleep 30 & echo $!"})
                    .cwd(workspace_)
                    .set_stdout(platform::Stdio::pipe)
                    .spawn();
  ASSERT_TRUE(leaves);
  auto left_line = leaves->stdout_pipe()->read_line();
  ASSERT_TRUE(left_line && *left_line);
  const int left = std::atoi((*left_line)->c_str());
  ASSERT_TRUE(leaves->wait());
  ASSERT_TRUE(leaves->kill_tree());
  EXPECT_EQ(::kill(left, 0), 0) << "the group was signalled after the reap";
  ::kill(left, SIGKILL);
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin
