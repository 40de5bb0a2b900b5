// MCP servers as users meet them: one that prints a banner before speaking JSON-RPC, one that exits at once
// with a message on stderr, one that is killed while "ready", and one that never answers the handshake.
// The peers are small shell scripts in front of the Python fixture server; each writes its pid to a file
// so that the test can see that no process is left running or unreaped.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/mcp/manager.h"
#include "runtime/mcp/mcp_test_support.h"
#include "runtime/mcp/runtime_tool.h"
#include "runtime/registry/tool_registry.h"
#include "support/wait.h"

namespace tarvo::runtime::mcp::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class McpLifecycleTest : public McpTest {
 protected:
  void TearDown() override {
    run(manager_.close_all_mcp_servers());
    McpTest::TearDown();
  }

  // A script that records its pid, then runs `body`.
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = dir_.path() / (name + ".sh");
    std::ofstream(p) << "#!/bin/sh\necho $$ > '" << pid_file(name).string() << "'\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  fs::path pid_file(const std::string& name) const { return dir_.path() / (name + ".pid"); }
  int pid_of(const std::string& name) const {
    int pid = 0;
    std::ifstream(pid_file(name)) >> pid;
    return pid;
  }
  // Neither running nor a zombie: the pid is gone from the process table.
  static bool gone(int pid) { return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH; }

  McpServerInfo add_and_connect(const std::string& name, const fs::path& program) {
    auto conn = create_mcp_connection({name, "stdio", "'" + program.string() + "'", std::nullopt}, nullptr, nullptr);
    EXPECT_TRUE(run(manager_.add_mcp_server(conn)));
    connections_[name] = conn;
    auto info = run(manager_.connect_mcp_server(name));
    EXPECT_TRUE(info) << info.error().text();
    return info ? *info : McpServerInfo{};
  }
  std::string fixture_command(const std::string& mode = "normal") const {
    return "exec python3 '" + fixture_script() + "' --mode " + mode;
  }
  McpServerInfo listed(const std::string& name) {
    for (auto& info : run(manager_.list_mcp_servers()))
      if (info.name == name) return info;
    ADD_FAILURE() << "no server " << name;
    return {};
  }
  bool registered(const std::string& name) {
    return run([](registry::SharedToolRegistry r, std::string n) -> async::Task<bool> {
      auto lock = co_await r->runtime_tools.lock.read();
      co_return r->runtime_tools.value.contains(n);
    }(registry_, name));
  }

  registry::SharedRuntimeTool registered_tool(std::string name) {
    return run([](registry::SharedToolRegistry r, std::string n) -> async::Task<registry::SharedRuntimeTool> {
      auto lock = co_await r->runtime_tools.lock.read();
      auto it = r->runtime_tools.value.find(n);
      co_return it == r->runtime_tools.value.end() ? nullptr : it->second;
    }(registry_, std::move(name)));
  }
  // A manager shared as the server shares it, so that it hears of a server's end by itself.
  std::shared_ptr<McpServerManager> shared_ready(const std::string& name, const fs::path& program) {
    auto shared = std::make_shared<McpServerManager>(registry_);
    auto conn =
        create_mcp_connection({name, "stdio", "'" + program.string() + "'", std::nullopt}, nullptr, nullptr);
    EXPECT_TRUE(run(shared->add_mcp_server(conn)));
    auto ready = run(shared->connect_mcp_server(name));
    EXPECT_TRUE(ready && ready->status == McpServerStatus::Ready)
        << (ready ? ready->last_error.value_or("") : "");
    return shared;
  }
  McpServerInfo info(McpServerManager& m, const std::string& name) {
    for (auto& i : run(m.list_mcp_servers()))
      if (i.name == name) return i;
    return {};
  }

  registry::SharedToolRegistry registry_ = std::make_shared<registry::ToolRegistry>();
  McpServerManager manager_{registry_};
  std::map<std::string, SharedMcpConnection> connections_;
};
using McpLifecycle = McpLifecycleTest;
using McpServerExitedReconnects = McpLifecycleTest;

// How a start ends, by what the server does first.
TEST_F(McpLifecycle, StartOutcomesByWhatTheServerDoesFirst) {
  struct Case {
    std::string name;
    std::string body;
    McpServerStatus status;
    std::vector<std::string> error_parts;  // all in lastError
  };
  const std::vector<Case> cases = {
      {"banner", "echo 'example server v1.2 listening on stdio'\n" + fixture_command(), McpServerStatus::Ready, {}},
      {"quits", "echo 'config file /etc/srv.json: permission denied' >&2\nexit 3", McpServerStatus::Failed,
       {"MCP connection failed: ", "exited with code 3", "config file /etc/srv.json: permission denied"}},
      {"crashes", "echo 'out of memory' >&2\nkill -TERM $$", McpServerStatus::Failed,
       {"signal 15", "out of memory"}},
  };
  for (const auto& c : cases) {
    auto info = add_and_connect(c.name, script(c.name, c.body));
    EXPECT_EQ(info.status, c.status) << c.name << ": " << info.last_error.value_or("(none)");
    for (const auto& part : c.error_parts)
      EXPECT_NE(info.last_error.value_or("").find(part), std::string::npos)
          << c.name << " lacks '" << part << "': " << info.last_error.value_or("(none)");
    if (c.status == McpServerStatus::Ready) {
      EXPECT_TRUE(registered("mcp__" + c.name + "__echo")) << c.name;
    } else {
      EXPECT_TRUE(info.registered_tool_ids.empty()) << c.name;
      EXPECT_TRUE(gone(pid_of(c.name))) << c.name << ": the failed server is still in the process table";
    }
  }
}

// A "ready" server that dies is started again by itself: a new process, its tools offered again.
TEST_F(McpLifecycle, AKilledServerIsStartedAgain) {
  auto ready = add_and_connect("srv", script("srv", "echo 'starting up' >&2\n" + fixture_command()));
  ASSERT_EQ(ready.status, McpServerStatus::Ready) << ready.last_error.value_or("");
  const int first = pid_of("srv");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(registered("mcp__srv__echo"));
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  // The listing notices the end of this (unshared) manager's server and starts it again.
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    return listed("srv").status == McpServerStatus::Ready && pid_of("srv") != first;
  })) << "the dead server shows "
      << mcp_server_status_text(listed("srv").status) << " " << listed("srv").last_error.value_or("");
  EXPECT_TRUE(registered("mcp__srv__echo"));
  EXPECT_TRUE(gone(first)) << "the dead server was reaped";
  auto answer = run(connections_["srv"]->call_tool("echo", json{{"message", "back"}}));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["content"][0]["text"], "Echo: back");
}

// A shared manager hears of the end itself: the dead server's process is started again before anyone looks,
// and the model's next call of its tool answers instead of naming an unknown tool.
TEST_F(McpServerExitedReconnects, AServerThatExitsAfterAnsweringAnswersTheNextCall) {
  auto shared = shared_ready("own", script("own", fixture_command()));
  tools::ToolExecutionContext ctx;
  ctx.cancellation = cancellation::new_cancellation_handle();
  auto tool = registered_tool("mcp__own__echo");
  ASSERT_TRUE(tool);
  auto first = run(tool->call(json{{"message", "one"}}, ctx));
  ASSERT_TRUE(first) << tools::tool_error_text(first.error());
  const int pid = pid_of("own");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);  // the server exits after its answer
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    return pid_of("own") != pid && info(*shared, "own").status == McpServerStatus::Ready;
  })) << "the server was not started again: "
      << info(*shared, "own").last_error.value_or("");
  auto again = registered_tool("mcp__own__echo");
  ASSERT_TRUE(again) << "the tool is unknown after the server exited";
  auto second = run(again->call(json{{"message", "two"}}, ctx));
  ASSERT_TRUE(second) << tools::tool_error_text(second.error());
  EXPECT_NE(second->content.find("Echo: two"), std::string::npos) << second->content;
  EXPECT_TRUE(gone(pid));
  run(shared->close_all_mcp_servers());
}

// A server that dies under a call: the call says so in Chinese with how it ended, the server is started
// again and the next call answers.
TEST_F(McpServerExitedReconnects, AServerThatCrashesMidCallSaysSoAndAnswersTheNextCall) {
  // The first process never answers a call; the ones started after it do.
  const fs::path marker = dir_.path() / "started-once";
  auto shared = shared_ready(
      "mid", script("mid", "if [ -e '" + marker.string() + "' ]; then " + fixture_command() +
                               "; fi\ntouch '" + marker.string() + "'\n" + fixture_command("no-answer")));
  tools::ToolExecutionContext ctx;
  ctx.cancellation = cancellation::new_cancellation_handle();
  auto tool = registered_tool("mcp__mid__echo");
  ASSERT_TRUE(tool);
  const int pid = pid_of("mid");
  std::thread killer([pid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGKILL);
  });
  auto failed = run(tool->call(json{{"message", "lost"}}, ctx));
  killer.join();
  ASSERT_FALSE(failed);
  const std::string text = tools::tool_error_text(failed.error());
  EXPECT_NE(text.find("在调用过程中退出"), std::string::npos) << text;
  EXPECT_NE(text.find("signal 9"), std::string::npos) << "how it ended: " << text;
  EXPECT_NE(text.find("详细信息"), std::string::npos) << text;
  EXPECT_EQ(text.find("not responding"), std::string::npos) << text;
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    return pid_of("mid") != pid && info(*shared, "mid").status == McpServerStatus::Ready;
  })) << info(*shared, "mid").last_error.value_or("");
  auto again = registered_tool("mcp__mid__echo");
  ASSERT_TRUE(again);
  auto answered = run(again->call(json{{"message", "back"}}, ctx));
  ASSERT_TRUE(answered) << tools::tool_error_text(answered.error());
  EXPECT_NE(answered->content.find("Echo: back"), std::string::npos) << answered->content;
  run(shared->close_all_mcp_servers());
}

// A server that keeps dying is started again only so often: then it stays "failed" with how it ended and
// its tools are taken back.
TEST_F(McpServerExitedReconnects, AServerThatKeepsDyingStaysFailedAfterTheBound) {
  auto shared =
      shared_ready("dies", script("dies", "exec timeout 1 python3 '" + fixture_script() + "' --mode normal"));
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        const auto i = info(*shared, "dies");
        return i.status == McpServerStatus::Failed && !registered("mcp__dies__echo");
      },
      std::chrono::seconds(20)))
      << mcp_server_status_text(info(*shared, "dies").status);
  const auto failed = info(*shared, "dies");
  EXPECT_NE(failed.last_error.value_or("").find("exited with code 124"), std::string::npos)
      << failed.last_error.value_or("");
  EXPECT_TRUE(failed.registered_tool_ids.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(info(*shared, "dies").status, McpServerStatus::Failed) << "it was started once more";
  run(shared->close_all_mcp_servers());
}

// The handshake keeps its limit; meanwhile the manager answers; afterwards nothing of the server is left.
// This test waits out the limit (30 s).
TEST_F(McpLifecycle, AServerThatNeverAnswersIsEndedAfterTheHandshakeLimit) {
  auto conn = create_mcp_connection({"mute", "stdio", "'" + script("mute", "exec sleep 600").string() + "'", std::nullopt},
                                    nullptr, nullptr);
  ASSERT_TRUE(run(manager_.add_mcp_server(conn)));
  std::atomic<bool> done{false};
  McpResult<McpServerInfo> result = mcp_fail(McpError::not_connected());
  auto task = async::spawn(runtime_.executor(), [&]() -> async::Task<void> {
    result = co_await manager_.connect_mcp_server("mute");
    done = true;
  });
  ASSERT_TRUE(tarvo::test::wait_until([&] { return listed("mute").status == McpServerStatus::Connecting; }))
      << "the manager answers while the handshake waits";
  ASSERT_TRUE(tarvo::test::wait_until([&] { return done.load(); }, kMcpHandshakeLimit + std::chrono::seconds(30)))
      << "the handshake limit did not end the connect";
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->status, McpServerStatus::Failed);
  EXPECT_EQ(result->last_error.value_or(""), "MCP server not responding");
  EXPECT_TRUE(gone(pid_of("mute"))) << "the silent server was ended and reaped";
}

// A result that is not text reaches the agent as its JSON.
TEST_F(McpLifecycle, ANonTextToolResultIsShownAsJson) {
  auto conn = fixture_connection("fx");
  ASSERT_TRUE(run(conn->connect()));
  auto tools = run(conn->list_tools());
  ASSERT_TRUE(tools) << tools.error().text();
  const McpToolInfo* picture = nullptr;
  for (const auto& t : *tools)
    if (t.name == "picture") picture = &t;
  ASSERT_NE(picture, nullptr);
  McpRuntimeTool tool(*picture, conn);
  tools::ToolExecutionContext ctx;
  ctx.cancellation = cancellation::new_cancellation_handle();
  auto r = run(tool.call(json::object(), ctx));
  ASSERT_TRUE(r) << tools::tool_error_text(r.error());
  const json shown = json::parse(r->content, nullptr, false);
  ASSERT_FALSE(shown.is_discarded()) << r->content;
  EXPECT_EQ(shown["content"][0]["type"], "image");
  EXPECT_EQ(shown["content"][0]["mimeType"], "image/png");
  ASSERT_TRUE(run(conn->disconnect()));
}

}  // namespace
}  // namespace tarvo::runtime::mcp::testing
