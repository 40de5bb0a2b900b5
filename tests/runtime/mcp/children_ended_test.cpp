// Nothing an MCP server starts outlives the program: a plain child and a worker that left the server's
// session through a double fork end with a stop of the server, and with the program when it is killed
// outright (kill -9), as the keeper that holds the shell's children holds them. Beside it, what a ready
// server writes between calls: a log line that its buffered output lets through with the next answer is
// skipped, and a call cancelled under a hung server has the server started again with its tools.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "runtime/cancellation/cancellation.h"
#include "runtime/mcp/launch.h"
#include "runtime/mcp/manager.h"
#include "runtime/mcp/mcp_test_support.h"
#include "runtime/mcp/runtime_tool.h"
#include "runtime/registry/tool_registry.h"
#include "runtime/tools/tool_dispatcher.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::runtime::mcp::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

bool running(int pid) { return tarvo::testing::process_running(pid); }

// The server's own pid, its `sleep` child's and its double-forked worker's, once the server wrote them.
std::array<int, 3> read_tree(const fs::path& file) {
  std::array<int, 3> pids{};
  EXPECT_TRUE(tarvo::test::wait_until([&] { return fs::exists(file); }, std::chrono::seconds(30)))
      << "the server never started its children";
  std::ifstream(file) >> pids[0] >> pids[1] >> pids[2];
  return pids;
}

void expect_all_end(const std::array<int, 3>& pids) {
  const char* names[] = {"the server", "its child", "its double-forked worker"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_GT(pids[i], 0);
    EXPECT_TRUE(tarvo::test::wait_until([&] { return !running(pids[i]); }, std::chrono::seconds(10)))
        << names[i] << " (" << pids[i] << ") outlived it";
    if (running(pids[i])) ::kill(pids[i], SIGKILL);
  }
}

McpServerConfig tree_config(const fs::path& children, const std::string& mode = "normal") {
  return {"tree", "stdio",
          "python3 '" + fixture_script() + "' --mode " + mode + " --children '" + children.string() + "'",
          std::nullopt};
}

// The runtime starts only in the tests that ask for it: the kill test forks first, with no threads.
class McpChildrenEnded : public McpTest {
 protected:
  void SetUp() override {}
  void TearDown() override {
    if (started_) McpTest::TearDown();
  }
  void start() {
    McpTest::SetUp();
    started_ = true;
  }
  bool started_ = false;
};

TEST_F(McpChildrenEnded, AStopEndsEverythingTheServerStarted) {
  start();
  const fs::path children = dir_.path() / "children";
  auto conn = create_mcp_connection(tree_config(children), nullptr, nullptr);
  ASSERT_TRUE(run(conn->connect()));
  const auto pids = read_tree(children);
  for (int pid : pids) ASSERT_TRUE(running(pid)) << pid;
  ASSERT_TRUE(run(conn->disconnect()));
  expect_all_end(pids);
}

// The program is killed outright: no stop runs, and still nothing the server started lives on.
TEST_F(McpChildrenEnded, EverythingTheServerStartedEndsWhenTheProgramIsKilled) {
  const fs::path children = dir_.path() / "children";
  const McpServerConfig config = tree_config(children);
  // The owner only starts the server the way every connection does and waits to be killed: no runtime of
  // its own, so nothing but the launch is forked along.
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    auto child = launch_stdio_server(config, false, nullptr);
    if (!child) ::_exit(3);
    for (;;) ::pause();
  }
  const auto pids = read_tree(children);
  for (int pid : pids) EXPECT_TRUE(running(pid)) << pid;
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  expect_all_end(pids);
}

// A ready server's log line written while idle reaches the client only with the next answer (its output
// is buffered): the line is skipped and every call gets its own answer.
TEST_F(McpChildrenEnded, AnIdleLogLineAheadOfTheNextAnswerIsSkipped) {
  start();
  auto conn = fixture_connection("idle", "idle-banner");
  ASSERT_TRUE(run(conn->connect()));
  tools::ToolExecutionContext ctx;
  ctx.cancellation = cancellation::new_cancellation_handle();
  McpRuntimeTool echo({"idle", "echo", "", json::object()}, conn);
  for (const std::string message : {"one", "two", "three"}) {
    SCOPED_TRACE(message);
    auto answered = run(echo.call(json{{"message", message}}, ctx));
    ASSERT_TRUE(answered) << tools::tool_error_text(answered.error());
    EXPECT_NE(answered->content.find("Echo: " + message), std::string::npos) << answered->content;
  }
  ASSERT_TRUE(run(conn->disconnect()));
}

// A call cancelled under a server that never answers stops that server; the manager starts it again, so
// the tool answers the next call, and a call that comes before it is back is told so in Chinese.
TEST_F(McpChildrenEnded, ACancelledCallsServerIsStartedAgain) {
  start();
  auto registry = std::make_shared<registry::ToolRegistry>();
  auto manager = std::make_shared<McpServerManager>(registry);
  const fs::path marker = dir_.path() / "started-once";
  // The first process never answers a call; the ones started after it do.
  const std::string body = "if [ -e '" + marker.string() + "' ]; then exec python3 '" + fixture_script() +
                           "'; fi; touch '" + marker.string() + "'; exec python3 '" + fixture_script() +
                           "' --mode no-answer --log '" + log_path().string() + "'";
  const fs::path script = dir_.path() / "hang.sh";
  std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(script, fs::perms::owner_all);
  ASSERT_TRUE(run(manager->add_mcp_server(create_mcp_connection(
      {"hang", "stdio", "'" + script.string() + "'", std::nullopt}, nullptr, nullptr))));
  auto ready = run(manager->connect_mcp_server("hang"));
  ASSERT_TRUE(ready && ready->status == McpServerStatus::Ready);
  auto find = [&](const std::string& name) {
    return run([](registry::SharedToolRegistry r, std::string n) -> async::Task<registry::SharedRuntimeTool> {
      auto lock = co_await r->runtime_tools.lock.read();
      auto it = r->runtime_tools.value.find(n);
      co_return it == r->runtime_tools.value.end() ? nullptr : it->second;
    }(registry, name));
  };
  auto tool = find("mcp__hang__echo");
  ASSERT_TRUE(tool);

  tools::ToolExecutionContext ctx;
  ctx.cancellation = cancellation::new_cancellation_handle();
  tools::ToolCallResult cancelled;
  std::thread caller([&] { cancelled = run(tool->call(json{{"message", "lost"}}, ctx)); });
  EXPECT_TRUE(tarvo::test::wait_until([&] {
    for (const auto& line : logged())
      if (line.find("tools/call") != std::string::npos) return true;
    return false;
  })) << "the call never reached the server";
  cancellation::cancel_handle_with_reason(ctx.cancellation, cancellation::CancellationReason::UserCancelled);
  caller.join();
  ASSERT_FALSE(cancelled);

  // An unknown MCP tool (its server down or on its way back) is told in Chinese, never "unknown tool".
  auto missing = run(tools::dispatch_tool_call(nullptr, "mcp__gone__get_time", json::object(), {}));
  ASSERT_TRUE(std::holds_alternative<tools::dispatch_outcome::Failed>(missing));
  const std::string text = tools::tool_error_text(std::get<tools::dispatch_outcome::Failed>(missing).error);
  EXPECT_EQ(text.find("unknown tool"), std::string::npos) << text;
  EXPECT_NE(text.find("正在重新连接"), std::string::npos) << text;

  ASSERT_TRUE(tarvo::test::wait_until([&] {
    for (const auto& info : run(manager->list_mcp_servers()))
      if (info.name == "hang")
        return info.status == McpServerStatus::Ready && find("mcp__hang__echo") != nullptr;
    return false;
  })) << "the server stopped by the cancelled call was not started again";
  tools::ToolExecutionContext fresh;
  fresh.cancellation = cancellation::new_cancellation_handle();
  auto answered = run(find("mcp__hang__echo")->call(json{{"message", "back"}}, fresh));
  ASSERT_TRUE(answered) << tools::tool_error_text(answered.error());
  EXPECT_NE(answered->content.find("Echo: back"), std::string::npos) << answered->content;
  run(manager->close_all_mcp_servers());
}

}  // namespace
}  // namespace tarvo::runtime::mcp::testing
