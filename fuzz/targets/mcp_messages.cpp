// What an MCP server writes on its standard output, one line at a time: any bytes are skipped as no
// JSON-RPC message, answered (a request of the server's: the reply carries its id), or read as an answer
// (its result or its error, a tools/list result read as tools, a tools/call result as the agent's text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/mcp/connection.h"
#include "runtime/mcp/runtime_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::runtime::mcp;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  nlohmann::json msg = nlohmann::json::parse(line, nullptr, false);
  if (!is_json_rpc_message(msg)) return 0;
  if (msg.contains("method")) {
    if (auto reply = mcp_reply_to_server_request(msg)) {
      if ((*reply)["id"] != msg["id"]) std::abort();
      (void)reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
  }
  auto answer = mcp_answer_of(msg);
  if (!answer) {
    (void)answer.error().text();
    return 0;
  }
  if (auto tools = mcp_tools_of(*answer, "fuzz")) {
    for (const auto& tool : *tools)
      if (tool.server_name != "fuzz") std::abort();
  }
  (void)mcp_result_text(*answer);
  return 0;
}
