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

  registry::SharedToolRegistry registry_ = std::make_shared<registry::ToolRegistry>();
  McpServerManager manager_{registry_};
  std::map<std::string, SharedMcpConnection> connections_;
};
using McpLifecycle = McpLifecycleTest;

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

// A "ready" server that dies shows "failed" with how it ended; its tools go; connecting starts it again.
TEST_F(McpLifecycle, AKilledServerShowsFailedAndConnectingStartsItAgain) {
  auto ready = add_and_connect("srv", script("srv", "echo 'starting up' >&2\n" + fixture_command()));
  ASSERT_EQ(ready.status, McpServerStatus::Ready) << ready.last_error.value_or("");
  const int first = pid_of("srv");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(registered("mcp__srv__echo"));
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  ASSERT_TRUE(tarvo::test::wait_until([&] { return listed("srv").status == McpServerStatus::Failed; }))
      << "the dead server still shows " << mcp_server_status_text(listed("srv").status);
  const McpServerInfo failed = listed("srv");
  const std::string error = failed.last_error.value_or("");
  EXPECT_NE(error.find("signal 9"), std::string::npos) << error;
  EXPECT_NE(error.find("starting up"), std::string::npos) << "the last stderr lines: " << error;
  EXPECT_TRUE(failed.registered_tool_ids.empty());
  EXPECT_FALSE(registered("mcp__srv__echo"));
  EXPECT_TRUE(gone(first)) << "the dead server was reaped";

  auto again = run(manager_.connect_mcp_server("srv"));
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_EQ(again->status, McpServerStatus::Ready) << again->last_error.value_or("");
  EXPECT_NE(pid_of("srv"), first) << "a new process was started, not the cache answered";
  auto answer = run(connections_["srv"]->call_tool("echo", json{{"message", "back"}}));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["content"][0]["text"], "Echo: back");
}

// A shared manager hears of the end itself: the dead server's tools are taken back before anyone looks.
TEST_F(McpLifecycle, ASharedManagerTakesADeadServersToolsBackByItself) {
  auto shared = std::make_shared<McpServerManager>(registry_);
  auto conn = create_mcp_connection(
      {"own", "stdio", "'" + script("own", fixture_command()).string() + "'", std::nullopt}, nullptr, nullptr);
  ASSERT_TRUE(run(shared->add_mcp_server(conn)));
  auto ready = run(shared->connect_mcp_server("own"));
  ASSERT_TRUE(ready && ready->status == McpServerStatus::Ready) << (ready ? ready->last_error.value_or("") : "");
  ASSERT_TRUE(registered("mcp__own__echo"));
  ASSERT_EQ(::kill(pid_of("own"), SIGKILL), 0);
  EXPECT_TRUE(tarvo::test::wait_until([&] { return !registered("mcp__own__echo"); }))
      << "the dead server's tool is still offered";
  auto listed = run(shared->list_mcp_servers());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].status, McpServerStatus::Failed);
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
