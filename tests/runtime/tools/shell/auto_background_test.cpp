/*
 * Exercises the move of a long shell command from the foreground into a background task. A test
 * runs the tool's coroutine on the fixture's executor and blocks for its result, then follows the
 * task by its id through the output and stop functions. The tool and the tests share one set of
 * services, so the task store and the notification queue show what the tool did. The task also
 * writes a log below the conversation folder, and a stopped task has to be waited for until that
 * log is complete.
 */
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/task.h"
#include "runtime/tools/builtin/powershell_tool.h"
#include "runtime/tools/builtin/shell_fixture.h"
#include "runtime/tools/shell/shell_task_run.h"
#include "runtime/tools/shell/task_output_tool.h"
#include "runtime/tools/shell/task_stop_tool.h"

namespace tarvo::runtime::tools::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Hands out the value set by the fixture, so the output function looks for its folders below the
// test root.
struct FixedUser final : storage::UserPathsProvider {
  storage::UserPaths value;
  std::optional<storage::UserPaths> paths() const override { return value; }
  Result<storage::UserPaths> require_paths() const override { return value; }
};

class AutoBackground : public builtin::shell_test::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // Filled through s before it is stored, and then shared with the tool. The tests read the very
    // store and queue that the tool writes to.
    auto s = std::make_shared<BackgroundTaskServices>();
    s->task_store = std::make_shared<runtime::agent::AsyncTaskStore>();
    s->notifications = std::make_shared<runtime::agent::TaskNotificationQueue>();
    services = s;
    tool.emplace(builtin::shell_test::standin_shell(), services);
    user.value = storage::UserPaths{root(), root() / "user"};
    ctx.conversation_id = "conv-1";
    ctx.run_id = "run-1";
    ctx.tool_call_id = "call-1";
    // A new handle for each test, since one test cancels it and a cancelled handle would stop the
    // commands of the next.
    ctx.cancellation = cancellation::new_cancellation_handle();
    auto capability = std::make_shared<CapabilityContext>();
    capability->primary_root = workspace_;
    ctx.capability_context = capability;
    ctx.conversation_dir = root() / "conv";
  }

  // Waits with a limit, so a command that is never moved fails the test instead of hanging it. An
  // exception thrown in the coroutine comes out of get() on the test's thread.
  ToolCallResult call(json input) {
    auto future = boost::asio::co_spawn(rt_.executor(), tool->call(std::move(input), ctx), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not finish within 60 s";
      return tl::unexpected(execution_failed("late"));
    }
    return future.get();
  }

  // Reads the log from the given offset on. On an error it records the failure and returns an
  // empty object.
  json output(const std::string& id, std::uint64_t offset) {
    auto r = run_task_output(user, *services->task_store, {{"task_id", id}, {"offset", offset}}, ctx);
    if (!r) {
      ADD_FAILURE() << tool_error_text(r.error());
      return json::object();
    }
    return json::parse(r->content);
  }

  // A terminal status alone is not enough, because the tests go on to read the log. Its closing
  // record, recognised by the "error" key, must have been written too.
  bool wait_terminal(const std::string& id) {
    return tarvo::test::wait_until(
        [&] { return runtime::agent::is_terminal_status(services->task_store->get(id)->status) &&
                     fs::exists(root() / "conv" / "tasks" / (id + ".jsonl")) &&
                     std::string(std::istreambuf_iterator<char>(std::ifstream(root() / "conv" / "tasks" / (id + ".jsonl")).rdbuf()), {})
                             .find("\"error\"") != std::string::npos; },
        std::chrono::seconds(60));
  }

  std::shared_ptr<BackgroundTaskServices> services;
  std::optional<builtin::PowerShellTool> tool;
  FixedUser user;
  ToolExecutionContext ctx;
};

// Prints one number a second for about 30 seconds, so it is still running when it is moved, and a
// lost or repeated piece shows as a break in the count.
const char* kCountingLoop = "for i in $(seq 1 30); do echo $i; sleep 1; done";

TEST_F(AutoBackground, ArmedOnlyWithTimeBackgroundServicesAndAFolder) {
  struct Case {
    std::uint64_t timeout;
    bool services, folder, armed;
  };
  // The limit has to be above 10 seconds: 11 arms the move and 10 does not. The rows with 120 each
  // lack one of the two other conditions, which shows that a long limit alone is not enough.
  const Case cases[] = {{11, true, true, true}, {10, true, true, false}, {120, false, true, false},
                        {120, true, false, false}, {600, true, true, true}};
  for (const auto& c : cases) {
    builtin::ShellRunRequest r;
    r.timeout_secs = c.timeout;
    if (c.services) r.background = services;
    if (c.folder) r.conversation_dir = root();
    EXPECT_EQ(builtin::auto_background_armed(r), c.armed) << c.timeout << c.services << c.folder;
  }
}

TEST_F(AutoBackground, LongCommandMovesAndKeepsEveryByteOnce) {
  auto r = call({{"command", kCountingLoop}, {"timeout", 120000}});
  ASSERT_TRUE(r.has_value()) << tool_error_text(r.error());
  EXPECT_EQ(r->data["assistant_auto_backgrounded"], true);
  EXPECT_EQ(r->data["status"], "backgrounded");
  // Compares the beginning of the raw text, which also pins the order of the keys.
  EXPECT_EQ(r->content.rfind("{\"assistant_auto_backgrounded\":true,\"command\":", 0), 0u) << r->content;
  const std::string id = r->data["task_id"];

  auto first = output(id, 0);
  // The log opens with the announcement of the move, followed by the output that was collected
  // before it.
  ASSERT_GE(first["lines"].size(), 2u);
  EXPECT_EQ(json::parse(first["lines"][0].get<std::string>())["content"],
            std::string("Foreground command moved to background: ") + kCountingLoop);
  const std::string preflush = json::parse(first["lines"][1].get<std::string>())["content"];
  EXPECT_EQ(preflush.rfind("1\n2\n", 0), 0u) << preflush;
  const std::uint64_t offset = first["new_offset"];
  // The offset has to grow beyond the first reading, which proves that output produced after the
  // move reaches the same log.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return output(id, 0)["new_offset"].get<std::uint64_t>() > offset; },
                                      std::chrono::seconds(30)))
      << "the moved command wrote nothing after the move";

  auto stopped = run_task_stop(*services->task_store, {{"task_id", id}}, ctx);
  ASSERT_TRUE(stopped.has_value()) << tool_error_text(stopped.error());
  ASSERT_TRUE(wait_terminal(id));
  std::string all;
  // Starts at offset 1 to leave out the announcement. The loop then stops before the last line,
  // which is the closing record and not output of the command.
  auto page = output(id, 1);
  for (std::size_t i = 0; i + 1 < page["lines"].size(); ++i)
    all += json::parse(page["lines"][i].get<std::string>())["content"].get<std::string>();
  std::string expected;
  // Counts up until the text is at least as long as what was read. For "1\n2\n3\n" that takes
  // three rounds; a repeated 2 would give "1\n2\n2\n", which has the same length but is not equal.
  for (int i = 1; expected.size() < all.size(); ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(all, expected);  // counted in order, nothing twice, nothing skipped
  // A task stopped through the stop function queues no notification, unlike the interrupted one in
  // the next test.
  EXPECT_EQ(services->notifications->size(), 0u);
}

TEST_F(AutoBackground, InterruptingTheTurnStopsAMovedCommandAsKilled) {
  // The sleep keeps the command alive after the move, so the interrupt meets a running task.
  auto r = call({{"command", "echo start; sleep 30"}, {"timeout", 120000}});
  ASSERT_TRUE(r.has_value()) << tool_error_text(r.error());
  const std::string id = r->data["task_id"];
  cancellation::cancel_handle_with_reason(ctx.cancellation, cancellation::CancellationReason::UserInterrupt);
  ASSERT_TRUE(wait_terminal(id));
  EXPECT_EQ(services->task_store->get(id)->status, runtime::agent::AsyncTaskStatus::Killed);
  // Waits for the notification separately, as it may be queued after the log is complete.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return services->notifications->size() == 1; }, std::chrono::seconds(30)));
  auto queued = services->notifications->drain();
  EXPECT_NE(queued[0].text.find("<status>killed</status>"), std::string::npos);
  // The output from before the interrupt is kept in the result, after the reason and without its
  // final newline.
  EXPECT_NE(queued[0].text.find("<result>Command interrupted\nstart</result>"), std::string::npos) << queued[0].text;
}

}  // namespace
}  // namespace tarvo::runtime::tools::shell
