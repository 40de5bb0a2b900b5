#include "runtime/mcp/mcp_error.h"

namespace tarvo::runtime::mcp {

std::string McpError::text() const {
  switch (kind) {
    case Kind::ConnectionFailed: return "MCP connection failed: " + detail;
    case Kind::NotResponding: return "MCP server not responding";
    case Kind::ToolNotFound: return "MCP tool not found: " + detail;
    case Kind::ToolExecutionFailed: return "MCP tool execution failed: " + detail;
    case Kind::InvalidResponse: return "Invalid MCP response: " + detail;
    case Kind::AlreadyConnected: return "MCP server already connected";
    case Kind::NotConnected: return "MCP server not connected";
    case Kind::UnsupportedTransport: return "Unsupported transport: " + detail;
    // Not "not responding": the user reads that the server is gone and why, not that it is slow.
    case Kind::ServerExited:
      return "MCP 服务器在调用过程中退出，本次调用未完成，可以再试一次。详细信息：" + detail;
  }
  return detail;
}

std::string fmt_mcp_error(const McpError& error) { return error.text(); }

}  // namespace tarvo::runtime::mcp
