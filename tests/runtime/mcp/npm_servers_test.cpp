// The MCP client against the npm reference servers, installed into the build by -DTARVO_TEST_MCP_NPM=ON
// (or found under $TARVO_TEST_MCP_PREFIX); with that option a missing install fails these tests. Tool names
// other than "echo" are discovered, never assumed.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "common/async/task.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/mcp/manager.h"
#include "runtime/mcp/mcp_test_support.h"
#include "runtime/mcp/runtime_tool.h"
#include "runtime/registry/tool_registry.h"
#include "support/mcp_npm.h"
#include "support/wait.h"

namespace tarvo::runtime::mcp::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class McpNpmServers : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    const auto everything = tarvo::test::npm_mcp_server("everything");
    const auto filesystem = tarvo::test::npm_mcp_server("filesystem");
    TARVO_NEED_NPM_MCP(everything);
    TARVO_NEED_NPM_MCP(filesystem);
    everything_ = everything.script;
    filesystem_ = filesystem.script;
    ctx_.cancellation = cancellation::new_cancellation_handle();
  }
  void TearDown() override {
    run(manager_.close_all_mcp_servers());
    McpTest::TearDown();
  }

  registry::SharedRuntimeTool registered_tool(std::string name) {
    return run([](registry::SharedToolRegistry r, std::string n) -> async::Task<registry::SharedRuntimeTool> {
      auto lock = co_await r->runtime_tools.lock.read();
      auto it = r->runtime_tools.value.find(n);
      co_return it == r->runtime_tools.value.end() ? nullptr : it->second;
    }(registry_, std::move(name)));
  }

  fs::path everything_, filesystem_;
  registry::SharedToolRegistry registry_ = std::make_shared<registry::ToolRegistry>();
  McpServerManager manager_{registry_};
  tools::ToolExecutionContext ctx_;
};

const McpToolInfo* find_tool(const std::vector<McpToolInfo>& tools, std::string_view name) {
  for (const auto& t : tools)
    if (t.name == name) return &t;
  return nullptr;
}

// Connecting registers every discovered tool as mcp__everything__<tool>; the registered echo answers the
// agent's call, and disconnecting takes every registration back.
TEST_F(McpNpmServers, EverythingConnectsRegistersAndEchoes) {
  auto conn = create_mcp_connection({"everything", "stdio", "node " + quoted(everything_), std::nullopt}, nullptr, nullptr);
  ASSERT_TRUE(run(manager_.add_mcp_server(conn)));
  auto info = run(manager_.connect_mcp_server("everything"));
  ASSERT_TRUE(info) << info.error().text();
  ASSERT_EQ(info->status, McpServerStatus::Ready) << info->last_error.value_or("");
  EXPECT_EQ(mcp_server_info_json(*info)["status"], "ready");

  auto tools = run(conn->list_tools());
  ASSERT_TRUE(tools) << tools.error().text();
  ASSERT_NE(find_tool(*tools, "echo"), nullptr);
  EXPECT_GT(tools->size(), 1u) << "the server offers more than echo";
  std::vector<std::string> want;
  for (const auto& t : *tools) want.push_back(mcp_tool_name("everything", t.name));
  std::sort(want.begin(), want.end());
  auto got = info->registered_tool_ids;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_NE(std::find(got.begin(), got.end(), "mcp__everything__echo"), got.end());

  auto direct = run(conn->call_tool("echo", json{{"message", "hi"}}));
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ((*direct)["content"][0]["text"], "Echo: hi") << direct->dump();

  auto echo = registered_tool("mcp__everything__echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(run(echo->catalog_entry()).capabilities, std::vector<std::string>{"mcp"});
  auto r = run(echo->call(json{{"message", "hi"}}, ctx_));
  ASSERT_TRUE(r) << tools::tool_error_text(r.error());
  EXPECT_NE(r->content.find("Echo: hi"), std::string::npos) << r->content;
  EXPECT_FALSE(r->is_error);

  ASSERT_TRUE(run(manager_.disconnect_mcp_server("everything")));
  EXPECT_EQ(registered_tool("mcp__everything__echo"), nullptr);
  auto after = run(manager_.list_mcp_servers());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].status, McpServerStatus::Disconnected);
}

// The server announces "notifications/tools/list_changed" unasked, ahead of the answer the client is waiting
// for; the client must skip it and still pair every answer with its request. A tee on the server's output
// shows the order the client really read.
TEST_F(McpNpmServers, EverythingNotificationAheadOfAnAnswer) {
  auto wire = dir_.path() / "server-output.log";
  auto conn = create_mcp_connection(
      {"everything", "stdio", "sh -c \"node " + quoted(everything_) + " | tee " + quoted(wire) + "\"", std::nullopt},
      nullptr, nullptr);
  auto connected = run(conn->connect());
  ASSERT_TRUE(connected) << connected.error().text();
  auto tools = run(conn->list_tools());
  ASSERT_TRUE(tools) << tools.error().text();
  ASSERT_NE(find_tool(*tools, "echo"), nullptr);
  auto echoed = run(conn->call_tool("echo", json{{"message", "hi"}}));
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ((*echoed)["content"][0]["text"], "Echo: hi");

  // tee writes the file just after the pipe, so wait for the last answer to land there.
  auto id_of = [](const std::string& line) {
    auto j = json::parse(line, nullptr, false);
    return j.is_object() && j.contains("id") ? j["id"] : json();
  };
  std::vector<std::string> lines;
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    lines = read_lines(wire);
    return !lines.empty() && id_of(lines.back()) == 3;
  })) << "the echo answer never reached the tee'd log";
  ASSERT_TRUE(run(conn->disconnect()));

  std::optional<std::size_t> init_answer, notification, list_answer;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto j = json::parse(lines[i], nullptr, false);
    ASSERT_TRUE(j.is_object()) << lines[i];
    if (j.value("method", "") == "notifications/tools/list_changed" && !notification) notification = i;
    if (id_of(lines[i]) == 1) init_answer = i;
    if (id_of(lines[i]) == 2) list_answer = i;
  }
  ASSERT_TRUE(init_answer && notification && list_answer) << "server output:\n" << json(lines).dump(2);
  EXPECT_LT(*notification, *list_answer) << "the notification came ahead of the tools/list answer";
}

// The filesystem server with one allowed folder: a discovered listing tool shows the file, a discovered
// reading tool returns its text, and a path outside the folder comes back flagged as an error.
TEST_F(McpNpmServers, FilesystemListsAndReadsInItsFolder) {
  auto allowed = dir_.path() / "allowed";
  fs::create_directories(allowed / "sub");
  // The answer is JSON text, so the checks look for one-line contents.
  const std::string text = "hello from the allowed folder";
  const std::string secret = "classified-4711";
  std::ofstream(allowed / "note.txt") << text << "\n";
  std::ofstream(dir_.path() / "secret.txt") << secret << "\n";

  auto conn = create_mcp_connection(
      {"filesystem", "stdio", "node " + quoted(filesystem_) + " " + quoted(allowed), std::nullopt}, nullptr, nullptr);
  auto connected = run(conn->connect());
  ASSERT_TRUE(connected) << connected.error().text();
  auto tools = run(conn->list_tools());
  ASSERT_TRUE(tools) << tools.error().text();

  // A tool taking exactly one required "path" and named for what it does.
  auto path_tools = [&](std::string_view verb) {
    std::vector<McpToolInfo> out;
    for (const auto& t : *tools) {
      const nlohmann::json& schema = t.input_schema.get();
      if (t.name.find(verb) == std::string::npos || !schema.is_object()) continue;
      if (schema.value("required", json::array()) == json::array({"path"})) out.push_back(t);
    }
    return out;
  };
  auto listers = path_tools("list");
  auto readers = path_tools("read");
  ASSERT_FALSE(listers.empty()) << "no listing tool among " << tools->size();
  ASSERT_FALSE(readers.empty()) << "no reading tool among " << tools->size();

  for (const auto& t : listers) {
    auto r = run(McpRuntimeTool(t, conn).call(json{{"path", allowed.string()}}, ctx_));
    ASSERT_TRUE(r) << t.name << ": " << tools::tool_error_text(r.error());
    EXPECT_FALSE(r->is_error) << t.name << ": " << r->content;
    EXPECT_NE(r->content.find("note.txt"), std::string::npos) << t.name << ": " << r->content;
    EXPECT_NE(r->content.find("sub"), std::string::npos) << t.name << ": " << r->content;
  }

  bool read_back = false;
  for (const auto& t : readers) {
    McpRuntimeTool tool(t, conn);
    auto r = run(tool.call(json{{"path", (allowed / "note.txt").string()}}, ctx_));
    ASSERT_TRUE(r) << t.name << ": " << tools::tool_error_text(r.error());
    if (!r->is_error && r->content.find(text) != std::string::npos) read_back = true;

    auto outside = run(tool.call(json{{"path", (dir_.path() / "secret.txt").string()}}, ctx_));
    ASSERT_TRUE(outside) << t.name << ": " << tools::tool_error_text(outside.error());
    EXPECT_TRUE(outside->is_error) << t.name << " read outside its folder: " << outside->content;
    EXPECT_EQ(outside->content.find(secret), std::string::npos) << outside->content;
  }
  EXPECT_TRUE(read_back) << "no reading tool returned the file's text";
  ASSERT_TRUE(run(conn->disconnect()));
}

}  // namespace
}  // namespace tarvo::runtime::mcp::testing
