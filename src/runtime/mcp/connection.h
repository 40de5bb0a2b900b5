#pragma once
// A connection to one configured MCP server. "stdio" starts the server as a child and speaks JSON-RPC 2.0
// with it, one compact JSON object per line; any other transport refuses every operation.
//
//   auto conn = create_mcp_connection(config, managed_switch, resolver);
//   McpResult<void> ok = co_await conn->connect();            // launch + initialize handshake
//   auto tools = co_await conn->list_tools();                   // cached until disconnect
//   auto value = co_await conn->call_tool("echo", {{"message", "hi"}});
//   co_await conn->disconnect();                                // ends the server and all it started
//
// Answers are matched to requests by id, so concurrent calls on one connection each get their own answer;
// server notifications are skipped, a server "ping" is answered, other server requests get -32601. Lines
// that are no JSON-RPC message are skipped before the handshake and between calls; during a call such a
// line fails the waiting requests at once.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/shared_json.h"
#include "runtime/mcp/config.h"
#include "runtime/mcp/launch.h"
#include "runtime/mcp/mcp_error.h"

namespace tarvo::runtime::mcp {

struct McpToolInfo {
  std::string server_name;
  std::string name;
  std::string description;
  // Shared by every copy of the tool (the connection's cache, the registry, the runtime tool).
  SharedJson input_schema;

  bool operator==(const McpToolInfo&) const = default;
};

inline constexpr std::string_view kMcpClientName = "tarvo";
inline constexpr std::string_view kMcpClientVersion = "0.4.1";
inline constexpr std::string_view kMcpProtocolVersion = "2025-11-25";
// A silent server must not hold the connection route forever.
inline constexpr std::chrono::seconds kMcpHandshakeLimit{30};
// How long a call waits for the report of a server that exited under it (the report itself is bounded).
inline constexpr std::chrono::seconds kMcpExitReportWait{5};

class McpConnection {
 public:
  virtual ~McpConnection() = default;
  virtual async::Task<McpResult<void>> connect() = 0;
  virtual async::Task<McpResult<std::vector<McpToolInfo>>> list_tools() = 0;
  virtual async::Task<McpResult<nlohmann::json>> call_tool(std::string name, nlohmann::json arguments) = 0;
  virtual async::Task<McpResult<void>> disconnect() = 0;
  virtual async::Task<McpResult<void>> disconnect_on_cancel();
  // False once the server ended by itself (output closed or process exited): connect starts it again.
  virtual bool is_connected() const = 0;
  // Why the server ended by itself (exit status and its last stderr lines), once that is known.
  virtual std::optional<std::string> ended_report() const { return std::nullopt; }
  // True while a server that ended by itself still has its report being put together: it is not yet
  // known why it ended, so it is neither "failed" nor "disconnected" yet.
  virtual bool end_report_pending() const { return false; }
  // The server was stopped under a cancelled call (and not started again since): its tools are wanted back.
  virtual bool stopped_for_cancel() const { return false; }
  // Told (from a blocking-pool thread) once the report of a server that ended by itself is there; applies
  // to the processes started after it is set.
  virtual void set_end_observer(std::function<void()> observer) { (void)observer; }
  virtual std::string server_name() const = 0;
  virtual const McpServerConfig& config() const = 0;
};
using SharedMcpConnection = std::shared_ptr<McpConnection>;

// Never fails and starts nothing. `transport_type` must be exactly "stdio" for a working connection.
SharedMcpConnection create_mcp_connection(McpServerConfig config, ManagedRuntimeSwitch managed_runtime_enabled,
                                          SharedRuntimeResolver resolver);

// The readers of what a server writes, one JSON value per line. A value that is no JSON-RPC message (a
// banner, a log line) is skipped.
bool is_json_rpc_message(const nlohmann::json& msg);
// The failure of the requests waiting when, after the handshake, the server writes a line that is no
// JSON-RPC message (`parsed` is discarded when the line is not JSON at all): InvalidResponse with a Chinese
// text, the parser's message and the start of the line.
McpError mcp_stray_line_error(std::string_view line, const nlohmann::json& parsed);
// The answer to a request the server sends us: "ping" is answered, every other method "Method not found";
// none for a notification (no id).
std::optional<nlohmann::json> mcp_reply_to_server_request(const nlohmann::json& msg);
// An answer's result, moved out of it, or its error.
McpResult<nlohmann::json> mcp_answer_of(nlohmann::json& msg);
// The tools of a tools/list result, their schemas moved out of it.
McpResult<std::vector<McpToolInfo>> mcp_tools_of(nlohmann::json result, const std::string& server_name);

// The request line of the wire (compact, keys sorted at every level), for tests and the benchmark.
std::string mcp_request_line(std::int64_t id, std::string_view method, const nlohmann::json& params);

}  // namespace tarvo::runtime::mcp
