/*
 * Presents a server's tool to the agent under a prefixed name and forwards its calls through the
 * shared connection. A call races the server's answer against cancellation. Connection errors come
 * back as failed results, while an answer in which the server reports its own error stays a normal
 * result with is_error set, so its content is kept.
 */
#include "runtime/mcp/runtime_tool.h"

#include <variant>

#include "common/async/select.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "runtime/cancellation/cancellation.h"

namespace tarvo::runtime::mcp {
namespace {

// Trims first, so outer spaces vanish instead of becoming underscores: " my server.v2 " gives
// "my_server_v2".
std::string safe_part(std::string_view text) {
  std::string out(unicode::trim(text));
  for (char& c : out)
    if (c == ' ' || c == '.') c = '_';
  return out;
}

tools::ToolCallResult failed(std::string text) {
  return tl::unexpected<tools::ToolError>(tools::tool_error::ExecutionFailed{std::move(text)});
}

}  // namespace

std::string mcp_tool_name(std::string_view server_name, std::string_view tool_name) {
  return "mcp__" + safe_part(server_name) + "__" + safe_part(tool_name);
}

tools::ToolCatalogEntryMeta mcp_catalog_entry(const McpToolInfo& tool) {
  std::string name = mcp_tool_name(tool.server_name, tool.name);
  auto entry = tools::new_catalog_tool_entry(name, tool.description);
  entry.result_size_limit = kMcpResultSizeLimit;
  return tools::catalog_entry_with_capability(std::move(entry), tools::kMcpCapability);
}

// Strict dumping throws on strings that are not valid UTF-8; the exception's text then stands in
// for the result, so this never lets that error escape into the call.
std::string mcp_result_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  try {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return e.what();
  }
}

McpRuntimeTool::McpRuntimeTool(McpToolInfo tool, SharedMcpConnection connection)
    : tool_(std::move(tool)),
      agent_name_(mcp_tool_name(tool_.server_name, tool_.name)),
      connection_(std::move(connection)) {}

async::Task<tools::ToolCatalogEntryMeta> McpRuntimeTool::catalog_entry() const { co_return mcp_catalog_entry(tool_); }

// Reads tool_ and agent_name_ after suspending, so the tool object must outlive the call.
async::Task<tools::ToolCallResult> McpRuntimeTool::call(nlohmann::json input, tools::ToolExecutionContext context) const {
  auto connection = connection_;
  if (!connection->is_connected())
    co_return failed("MCP server '" + connection->server_name() + "' is not connected");
  // Cancellation listed first: when both are ready, the cancellation wins.
  auto which = co_await async::select_biased(cancellation::wait_for_cancellation(context.cancellation),
                                             connection->call_tool(tool_.name, std::move(input)));
  // Index 0 is the cancellation, the first task given to select_biased. A failed disconnect is
  // just logged, because the caller gets the cancellation result either way.
  if (which.index() == 0) {
    auto stopped = co_await connection->disconnect_on_cancel();
    if (!stopped)
      TLOG_WARN("app_lib::runtime::mcp", "[mcp] disconnect_on_cancel failed for server '{}': {}",
                connection->server_name(), stopped.error().text());
    co_return failed("MCP tool '" + tool_.name + "' cancelled before completion");
  }
  auto& answer = std::get<1>(which);
  if (!answer) co_return failed(answer.error().text());
  // Passes the answer twice: as text and as the original JSON.
  auto result = tools::tool_result_ok(agent_name_, mcp_result_text(*answer), *answer);
  // A server that reports its own failure is a failed call, whatever the transport said.
  if (answer->is_object() && answer->contains("isError") && (*answer)["isError"] == true) result.is_error = true;
  co_return result;
}

}  // namespace tarvo::runtime::mcp
