#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "runtime/cancellation/cancellation.h"
#include "runtime/mcp/runtime_tool.h"
#include "runtime/mcp/mcp_test_support.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::runtime::mcp::testing {
namespace {

using json = nlohmann::json;

class McpConnection : public McpTest {};

TEST_F(McpConnection, HandshakeBytesAndCachedList) {
  auto conn = fixture_connection("fx", "shapes");
  ASSERT_TRUE(run(conn->connect()));
  EXPECT_TRUE(conn->is_connected());
  ASSERT_TRUE(run(conn->connect())) << "a second connect sends nothing";
  auto first = run(conn->list_tools());
  ASSERT_TRUE(first) << first.error().text();
  auto second = run(conn->list_tools());
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  ASSERT_TRUE(run(conn->disconnect()));
  EXPECT_FALSE(conn->is_connected());
  auto lines = logged();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"tarvo","version":"0.4.1"},"protocolVersion":"2025-11-25"}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");

  // The listed shapes: a missing schema is {}, null stays null, a plain string is an empty tool.
  ASSERT_GE(first->size(), 4u);
  EXPECT_EQ((*first)[0].name, "echo");
  EXPECT_EQ((*first)[1].input_schema, json::object());
  EXPECT_TRUE((*first)[2].input_schema->is_null());
  EXPECT_EQ((*first)[3], (McpToolInfo{"fx", "", "", json::object()}));

  // Ids go on after a reconnect.
  ASSERT_TRUE(run(conn->connect()));
  ASSERT_TRUE(run(conn->list_tools()));
  auto again = logged();
  ASSERT_EQ(again.size(), 6u);
  EXPECT_EQ(json::parse(again[3])["id"], 3);
  EXPECT_EQ(again[5], R"({"id":4,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  ASSERT_TRUE(run(conn->disconnect()));
}

TEST_F(McpConnection, ServerMisbehaviourTable) {
  struct Case {
    std::string mode;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no-server-info", "Invalid MCP response: initialize result missing serverInfo"},
      {"error-answer", "MCP tool execution failed: boom"},
      {"non-utf8", "MCP connection failed: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto conn = fixture_connection("fx", c.mode);
    auto r = run(conn->connect());
    ASSERT_FALSE(r) << c.mode;
    EXPECT_TRUE(r.error().text().starts_with(c.want)) << c.mode << ": " << r.error().text();
    EXPECT_FALSE(conn->is_connected()) << c.mode;
    ASSERT_TRUE(run(conn->disconnect()));
  }
  auto bannered = fixture_connection("fx", "banner");
  ASSERT_TRUE(run(bannered->connect())) << "lines that are not JSON-RPC are skipped";
  auto banner_tools = run(bannered->list_tools());
  ASSERT_TRUE(banner_tools) << banner_tools.error().text();
  EXPECT_FALSE(banner_tools->empty());
  ASSERT_TRUE(run(bannered->disconnect()));
  auto notified = fixture_connection("fx", "notify-first");
  ASSERT_TRUE(run(notified->connect())) << "a notification before the answer is skipped";
  ASSERT_TRUE(run(notified->disconnect()));

  auto gone = fixture_connection("fx", "exit-after-handshake");
  ASSERT_TRUE(run(gone->connect()));
  auto listed = run(gone->list_tools());
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().kind == McpError::Kind::NotResponding ||
              listed.error().kind == McpError::Kind::ConnectionFailed)
      << listed.error().text();
  EXPECT_FALSE(gone->is_connected()) << "a server that ended is noticed, so that connect starts it again";
  ASSERT_TRUE(run(gone->disconnect()));

  auto idle = fixture_connection("fx");
  EXPECT_EQ(run(idle->list_tools()).error().text(), "MCP server not connected");
  EXPECT_TRUE(run(idle->disconnect()));
}

TEST_F(McpConnection, UnsupportedTransport) {
  for (std::string type : {"sse", "STDIO"}) {
    auto conn = create_mcp_connection({"s", type, "x", std::nullopt}, nullptr, nullptr);
    EXPECT_EQ(run(conn->connect()).error().text(), "Unsupported transport: " + type);
    EXPECT_TRUE(run(conn->disconnect()));
    EXPECT_FALSE(conn->is_connected());
  }
  auto bad = create_mcp_connection({"s", "stdio", "tool 'abc", std::nullopt}, nullptr, nullptr);
  EXPECT_EQ(run(bad->connect()).error().text(),
            "MCP connection failed: stdio endpoint command has an unterminated quote");
}

TEST_F(McpConnection, RuntimeToolCalls) {
  auto conn = fixture_connection("my server.v2");
  ASSERT_TRUE(run(conn->connect()));
  auto tools = run(conn->list_tools()).value();
  auto tool_named = [&](std::string name) {
    for (auto& t : tools)
      if (t.name == name) return std::make_shared<McpRuntimeTool>(t, conn);
    ADD_FAILURE() << name;
    return std::shared_ptr<McpRuntimeTool>();
  };
  tools::ToolExecutionContext ctx;
  ctx.cancellation = cancellation::new_cancellation_handle();

  auto echo = tool_named("echo");
  EXPECT_EQ(echo->name(), "mcp__my_server_v2__echo");
  auto meta = run(echo->catalog_entry());
  EXPECT_EQ(meta.capabilities, std::vector<std::string>{"mcp"});
  EXPECT_EQ(meta.result_size_limit, 8000u);
  EXPECT_EQ(meta.display_name, meta.name);
  auto r = run(echo->call(json{{"message", "hi"}}, ctx));
  ASSERT_TRUE(r);
  EXPECT_NE(r->content.find("Echo: hi"), std::string::npos) << r->content;
  EXPECT_FALSE(r->is_error);

  auto text = run(tool_named("text")->call(nullptr, ctx));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->content, "done");
  EXPECT_NE(logged().back().find(R"("arguments":null)"), std::string::npos) << "null arguments are sent as null";

  auto flagged = run(tool_named("flagged")->call(json::object(), ctx));
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(flagged->is_error);
  EXPECT_EQ(flagged->content, "{\n  \"content\": [],\n  \"isError\": true\n}");

  auto failed = run(tool_named("fail")->call(json::object(), ctx));
  ASSERT_FALSE(failed);
  EXPECT_EQ(tools::tool_error_text(failed.error()), "tool execution failed: MCP tool execution failed: tool broke");

  // The server asks us a ping and an unknown request before answering.
  auto pinged = run(tool_named("ask_ping")->call(json::object(), ctx));
  ASSERT_TRUE(pinged) << tools::tool_error_text(pinged.error());
  EXPECT_EQ(pinged->data["pingAnswer"], (json{{"id", "srv-1"}, {"jsonrpc", "2.0"}, {"result", json::object()}}));
  // The server may answer the call before our refusal of its second request reaches its log.
  const bool refused = tarvo::test::wait_until([&] {
    for (auto& line : logged())
      if (line.find("srv-2") != std::string::npos && line.find("-32601") != std::string::npos) return true;
    return false;
  });
  EXPECT_TRUE(refused) << "the unknown server request was not refused with -32601";

  ASSERT_TRUE(run(conn->disconnect()));
  auto after = run(echo->call(json::object(), ctx));
  ASSERT_FALSE(after);
  EXPECT_EQ(tools::tool_error_text(after.error()), "tool execution failed: MCP server 'my server.v2' is not connected");
}

// Gone, or a zombie waiting for whoever adopted it.
bool process_gone(int pid) { return !tarvo::testing::process_running(pid); }

int read_pid(const std::filesystem::path& p) {
  std::ifstream in(p);
  int pid = 0;
  in >> pid;
  return pid;
}

TEST_F(McpConnection, CancelStopsTheServerTree) {
  auto pid_file = dir_.path() / "pid";
  McpServerConfig config{"slow", "stdio",
                         "sh -c \"python3 '" + fixture_script() + "' --log '" + log_path().string() + "' --pid '" +
                             pid_file.string() + "' --mode no-answer; true\"",
                         std::nullopt};
  auto conn = create_mcp_connection(config, nullptr, nullptr);
  ASSERT_TRUE(run(conn->connect()));
  McpRuntimeTool tool({"slow", "echo", "", json::object()}, conn);
  tools::ToolExecutionContext ctx;
  ctx.cancellation = cancellation::new_cancellation_handle();
  tools::ToolCallResult result;
  std::thread caller([&] { result = run(tool.call(json{{"message", "x"}}, ctx)); });
  bool sent = tarvo::test::wait_until([&] {
    for (auto& line : logged())
      if (line.find("tools/call") != std::string::npos) return true;
    return false;
  });
  EXPECT_TRUE(sent) << "the call never reached the server";
  cancellation::cancel_handle_with_reason(ctx.cancellation, cancellation::CancellationReason::UserCancelled);
  caller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(tools::tool_error_text(result.error()), "tool execution failed: MCP tool 'echo' cancelled before completion");
  EXPECT_FALSE(conn->is_connected());
  int pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(tarvo::test::wait_until([&] { return process_gone(pid); })) << "the python behind sh -c survived";
}

// Requests far larger than a pipe holds, from several threads at once: each line reaches the server whole
// (the part the pipe did not take at first is written before any later line) and each long answer, read in
// many pieces, goes back to its own caller.
TEST_F(McpConnection, LongLinesFromConcurrentCallersStayWhole) {
  auto conn = fixture_connection("fx");
  ASSERT_TRUE(run(conn->connect()));
  constexpr int kCallers = 3;
  std::vector<std::string> messages;
  for (int i = 0; i < kCallers; ++i) messages.push_back(std::string(300 * 1024 + i, static_cast<char>('a' + i)));
  std::vector<McpResult<json>> results(kCallers, mcp_fail(McpError::not_connected()));
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] { results[i] = run(conn->call_tool("echo", json{{"message", messages[i]}})); });
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().text();
    EXPECT_EQ((*results[i])["content"][0]["text"], "Echo: " + messages[i]) << i;
  }
  auto after = run(conn->call_tool("echo", json{{"message", "short"}}));
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ((*after)["content"][0]["text"], "Echo: short");
  ASSERT_TRUE(run(conn->disconnect()));
  std::size_t calls = 0;
  for (const auto& line : logged()) {
    auto msg = json::parse(line);  // a torn or interleaved line would not parse
    if (msg.value("method", "") == "tools/call") ++calls;
  }
  EXPECT_EQ(calls, static_cast<std::size_t>(kCallers + 1));
}

}  // namespace
}  // namespace tarvo::runtime::mcp::testing
