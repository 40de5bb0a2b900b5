// A server that answers a call with a line that is no JSON-RPC message: the call fails at once with the
// reason in Chinese (no answer will follow, and the turn would wait until the user gives up), the
// connection stays usable, and banners written before the handshake are still skipped.
#include <chrono>
#include <string>
#include <vector>

#include "common/async/timeout.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/mcp/mcp_test_support.h"
#include "runtime/mcp/runtime_tool.h"

namespace tarvo::runtime::mcp::testing {
namespace {

using json = nlohmann::json;

class McpCallInvalidLine : public McpTest {};

// Only a bound for a broken build: a fixed client answers within milliseconds.
constexpr auto kCallDeadline = std::chrono::seconds(30);

TEST_F(McpCallInvalidLine, TheCallFailsAtOnceAndTheConnectionGoesOn) {
  struct Case {
    std::string mode;  // how the server starts: "banner" writes lines before its handshake answer
    std::string tool;
    std::string text;  // the start of the failure's text
  };
  const std::string prefix = "tool execution failed: Invalid MCP response: MCP 服务器在调用进行中输出了一行";
  const std::vector<Case> cases = {
      {"normal", "garbled", prefix + "不是 JSON 的内容（"},
      {"normal", "stray", prefix + "不是 JSON-RPC 消息的内容：{\"level\": \"info\""},
      {"banner", "garbled", prefix + "不是 JSON 的内容（"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " / " + c.tool);
    auto conn = fixture_connection("fx", c.mode);
    ASSERT_TRUE(run(conn->connect())) << "lines before the handshake answer are skipped";
    tools::ToolExecutionContext ctx;
    ctx.cancellation = cancellation::new_cancellation_handle();
    McpRuntimeTool broken({"fx", c.tool, "", json::object()}, conn);
    auto failed = run(async::with_timeout(broken.call(json::object(), ctx), kCallDeadline));
    ASSERT_TRUE(failed) << "the call still waited after " << kCallDeadline.count() << " s";
    ASSERT_FALSE(*failed) << "a line that is no answer was taken as one";
    const std::string text = tools::tool_error_text(failed->error());
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    if (c.tool == "garbled") {
      EXPECT_NE(text.find("Traceback (most recent call last)"), std::string::npos) << text;
    }

    // The server lives on and the next call gets its own answer.
    EXPECT_TRUE(conn->is_connected());
    McpRuntimeTool echo({"fx", "echo", "", json::object()}, conn);
    auto answered = run(async::with_timeout(echo.call(json{{"message", "again"}}, ctx), kCallDeadline));
    ASSERT_TRUE(answered) << "the next call still waited after " << kCallDeadline.count() << " s";
    ASSERT_TRUE(*answered) << tools::tool_error_text(answered->error());
    EXPECT_NE((*answered)->content.find("Echo: again"), std::string::npos) << (*answered)->content;
    ASSERT_TRUE(run(conn->disconnect()));
  }
}

// The error's own form, as the connection gives it to every caller.
TEST_F(McpCallInvalidLine, TheErrorNamesTheParserAndTheLine) {
  const std::string line = "not json at all";
  auto error = mcp_stray_line_error(line, json::parse(line, nullptr, false));
  EXPECT_EQ(error.kind, McpError::Kind::InvalidResponse);
  EXPECT_TRUE(error.detail.starts_with(
      "MCP 服务器在调用进行中输出了一行不是 JSON 的内容（[json.exception.parse_error"))
      << error.detail;
  EXPECT_TRUE(error.detail.ends_with("）：not json at all")) << error.detail;
  auto stray = mcp_stray_line_error("[1, 2]", json::array({1, 2}));
  EXPECT_EQ(stray.text(),
            "Invalid MCP response: MCP 服务器在调用进行中输出了一行不是 JSON-RPC 消息的内容：[1, 2]");
}

}  // namespace
}  // namespace tarvo::runtime::mcp::testing
