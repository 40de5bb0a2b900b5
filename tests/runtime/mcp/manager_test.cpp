/*
 * Drives the server manager from adding a server through connecting, listing and disconnecting to
 * restoring, and checks after each step what the shared tool registry holds. The servers are real
 * child processes: the Python fixture in a chosen mode, or a small inline script that offers one
 * valid tool. A start that goes wrong is mostly read from the returned info, as status Failed with
 * an exact last_error, while an unknown or duplicate server name comes back as an error of the
 * call itself.
 */
#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "runtime/mcp/manager.h"
#include "runtime/mcp/mcp_test_support.h"
#include "runtime/mcp/runtime_tool.h"
#include "runtime/mcp/mcp_tool_registration.h"

namespace tarvo::runtime::mcp::testing {
namespace {

using json = nlohmann::json;

class McpManagerTest : public McpTest {
 protected:
  // Must stay declared before manager_, whose initializer uses it.
  registry::SharedToolRegistry registry_ = std::make_shared<registry::ToolRegistry>();
  McpServerManager manager_{registry_};

  // A server that fails to start still yields a value here, with status Failed; the expectation
  // trips when the call itself errors, as for an unknown name. The empty info then lets the
  // caller's own checks run without reading a missing value.
  McpServerInfo connect(std::string name) {
    auto info = run(manager_.connect_mcp_server(name));
    EXPECT_TRUE(info) << info.error().text();
    return info ? *info : McpServerInfo{};
  }
  bool registered(std::string name) {
    // The registry and the name are passed as parameters because a coroutine keeps its parameters
    // in its own frame, whereas captures live in the lambda object and dangle if the task outlives
    // it.
    return run([](registry::SharedToolRegistry r, std::string n) -> async::Task<bool> {
      auto lock = co_await r->runtime_tools.lock.read();
      co_return registry::has_runtime_tool(r->runtime_tools.value, n);
    }(registry_, name));
  }
  void TearDown() override {
    // Closing the servers needs the running executor, so it has to come before the base class
    // stops the runtime.
    run(manager_.close_all_mcp_servers());
    McpTest::TearDown();
  }
};

class McpRegistration : public McpManagerTest {};
class McpManager : public McpManagerTest {};


// Outer spaces are trimmed, and inner spaces and dots become underscores. Other characters, such
// as the tab and the é, pass through, so a normalized name can still be refused at registration.
TEST_F(McpRegistration, ToolNameTable) {
  struct Case {
    std::string server, tool, want;
  };
  const std::vector<Case> cases = {
      {"my server.v2", "read.file", "mcp__my_server_v2__read_file"},
      {"  s ", " t  ", "mcp__s__t"},
      {"s", "a\tb", "mcp__s__a\tb"},
      {"s-1", "héllo", "mcp__s-1__héllo"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp_tool_name(c.server, c.tool), c.want);
}

// One bad tool refuses the whole list: no id is registered for its valid neighbours either.
TEST_F(McpRegistration, NamelessToolRefusesTheBatch) {
  ASSERT_TRUE(run(manager_.add_mcp_server(fixture_connection("fx", "shapes"))));
  auto info = connect("fx");
  EXPECT_EQ(info.status, McpServerStatus::Failed) << "the fixture lists a nameless tool";
  EXPECT_EQ(info.last_error, "MCP server and tool names must not be empty");
  EXPECT_TRUE(info.registered_tool_ids.empty());
}

TEST_F(McpRegistration, AdmissionTable) {
  struct Case {
    std::string server, mode, want;
  };
  // With 60 characters the full name is 5 + 60 + 2 + 9 = 76 long, over the limit of 64. The mode
  // is the same as in the "col" row, so the pattern error is seen to be reported ahead of the
  // collision.
  const std::string long_name(60, 'x');
  const std::vector<Case> cases = {
      {"col", "colliding", "MCP tool name collision after normalization: 'mcp__col__read_file'"},
      {long_name, "colliding",
       "MCP tool name 'mcp__" + long_name + "__read_file' does not match ^[A-Za-z0-9_-]{1,64}$"},
      {"zero", "zero-tools", "MCP server 'zero' connected but returned no tools"},
      {"bad", "no-server-info", "Invalid MCP response: initialize result missing serverInfo"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run(manager_.add_mcp_server(fixture_connection(c.server, c.mode))));
    auto info = connect(c.server);
    EXPECT_EQ(info.status, McpServerStatus::Failed) << c.mode;
    EXPECT_EQ(info.last_error, c.want);
    EXPECT_TRUE(info.registered_tool_ids.empty());
  }
  // Neither of the two colliding tools wins; the name stays free.
  EXPECT_FALSE(registered("mcp__col__read_file"));
}

// A server with only admissible tools: "echo" through a tiny inline server line.
McpServerConfig echo_only(std::string name, std::filesystem::path log) {
  // The script goes into the endpoint inside double quotes, so it must contain no double quote or
  // backslash of its own; the newlines survive as part of one word. Each incoming line is appended
  // to the log, whose path is argv[1], and messages without an id are notifications and get no
  // answer.
  std::string script =
      "import json,sys\n"
      "for l in sys.stdin:\n"
      "  open(sys.argv[1],'a').write(l)\n"
      "  m=json.loads(l)\n"
      "  if 'id' not in m: continue\n"
      "  r={'serverInfo':{}} if m['method']=='initialize' else {'tools':[{'name':'echo'}]} "
      "if m['method']=='tools/list' else {'content':[{'type':'text','text':'Echo: '+m['params']['arguments']['message']}]}\n"
      "  print(json.dumps({'id':m['id'],'jsonrpc':'2.0','result':r}),flush=True)\n";
  return {std::move(name), "stdio", "python3 -c \"" + script + "\" '" + log.string() + "'", std::nullopt};
}

TEST_F(McpManager, LifecycleAndOrder) {
  // Added out of order on purpose: the listing sorts by byte value, so capitals come first and the
  // result is A, B, a. "a" and "A" count as different servers.
  for (std::string n : {"a", "B", "A"})
    ASSERT_TRUE(run(manager_.add_mcp_server(create_mcp_connection(echo_only(n, log_path()), nullptr, nullptr))));
  EXPECT_EQ(run(manager_.add_mcp_server(fixture_connection("a"))).error().text(), "MCP server already connected");
  auto listed = run(manager_.list_mcp_servers());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "A");
  EXPECT_EQ(listed[1].name, "B");
  EXPECT_EQ(listed[2].name, "a");
  EXPECT_EQ(listed[0].status, McpServerStatus::Configured);

  auto ready = connect("a");
  EXPECT_EQ(ready.status, McpServerStatus::Ready) << ready.last_error.value_or("");
  EXPECT_EQ(ready.registered_tool_ids, std::vector<std::string>{"mcp__a__echo"});
  EXPECT_TRUE(registered("mcp__a__echo"));
  EXPECT_EQ(tools::lookup_catalog_tool_meta("mcp__a__echo")->capabilities, std::vector<std::string>{"mcp"});
  auto view = mcp_server_info_json(ready);
  // The JSON library writes object keys in sorted order, which makes the exact text comparable.
  // The endpoint is dumped separately because its script holds newlines that must be escaped.
  EXPECT_EQ(view.dump(),
            R"({"endpoint":)" + json(ready.endpoint).dump() +
                R"(,"lastError":null,"name":"a","registeredToolIds":["mcp__a__echo"],"status":"ready","transportType":"stdio"})");

  // Reconnecting keeps one registration; a second server colliding with "a"'s names is refused.
  EXPECT_EQ(connect("a").status, McpServerStatus::Ready);

  ASSERT_TRUE(run(manager_.disconnect_mcp_server("a")));
  auto after = run(manager_.list_mcp_servers());
  // Index 2 is "a" in the sorted listing; a disconnected server stays listed and loses only its
  // tools.
  EXPECT_EQ(after[2].status, McpServerStatus::Disconnected);
  EXPECT_TRUE(after[2].registered_tool_ids.empty());
  EXPECT_FALSE(registered("mcp__a__echo"));

  EXPECT_EQ(run(manager_.remove_mcp_server("nope")).error().text(),
            "MCP connection failed: MCP server 'nope' not registered");
  EXPECT_EQ(run(manager_.connect_mcp_server("nope")).error().text(),
            "MCP connection failed: MCP server 'nope' not registered");

  // Adding does not check the transport; the refusal appears at connect time.
  auto sse = run(manager_.add_mcp_server(create_mcp_connection({"s", "sse", "http://x", std::nullopt}, nullptr, nullptr)));
  ASSERT_TRUE(sse);
  auto failed = connect("s");
  EXPECT_EQ(failed.status, McpServerStatus::Failed);
  EXPECT_EQ(failed.last_error, "Unsupported transport: sse");
}

TEST_F(McpRegistration, NameAlreadyRegisteredByAnotherServer) {
  // Two servers whose normalised names meet: "x y" and "x.y" both give mcp__x_y__echo.
  ASSERT_TRUE(run(manager_.add_mcp_server(create_mcp_connection(echo_only("x y", log_path()), nullptr, nullptr))));
  // The raw names differ, so both adds succeed and the clash shows up only when the second one
  // connects.
  ASSERT_TRUE(run(manager_.add_mcp_server(create_mcp_connection(echo_only("x.y", log_path()), nullptr, nullptr))));
  EXPECT_EQ(connect("x y").status, McpServerStatus::Ready);
  auto second = connect("x.y");
  EXPECT_EQ(second.status, McpServerStatus::Failed);
  EXPECT_EQ(second.last_error, "MCP tool name already registered: 'mcp__x_y__echo'");
  EXPECT_TRUE(registered("mcp__x_y__echo")) << "the first server keeps its tool";
  // A request-scoped name cannot be taken either.
  auto conn = create_mcp_connection(echo_only("y", log_path()), nullptr, nullptr);
  // This connection is never given to the manager, so TearDown will not close it; the test has to
  // unregister its tool and disconnect it by hand.
  ASSERT_TRUE(run(conn->connect()));
  EXPECT_TRUE(run(register_mcp_server_tools(registry_, conn)));
  EXPECT_FALSE(run(register_mcp_server_tools(registry_, conn))) << "second batch of the same names";
  run(unregister_runtime_tools(registry_, {"mcp__y__echo"}));
  ASSERT_TRUE(run(conn->disconnect()));
}

TEST_F(McpManager, RestoreStopsAtDuplicate) {
  std::vector<McpServerConfig> configs = {{"one", "stdio", "x", std::nullopt},
                                          {"one", "stdio", "y", std::nullopt},
                                          {"two", "stdio", "z", std::nullopt}};
  // Restoring works in order and does not roll back: the first "one" stays with endpoint "x", the
  // second is refused, and "two" is never reached.
  auto r = run(manager_.restore_mcp_servers(configs, nullptr, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "MCP server already connected");
  auto listed = run(manager_.list_mcp_servers());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].endpoint, "x");
}

}  // namespace
}  // namespace tarvo::runtime::mcp::testing
