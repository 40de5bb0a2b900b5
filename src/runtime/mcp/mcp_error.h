#pragma once
// The MCP client's error: a kind and, for most kinds, a detail text. text() is what users and logs see.
#include <string>

#include <tl/expected.hpp>

namespace tarvo::runtime::mcp {

struct McpError {
  enum class Kind {
    ConnectionFailed,
    NotResponding,
    ToolNotFound,
    ToolExecutionFailed,
    InvalidResponse,
    AlreadyConnected,
    NotConnected,
    UnsupportedTransport,
    ServerExited,  // the server ended by itself while a request waited; the detail says how
  };
  Kind kind = Kind::ConnectionFailed;
  std::string detail;

  static McpError connection_failed(std::string d) { return {Kind::ConnectionFailed, std::move(d)}; }
  static McpError not_responding() { return {Kind::NotResponding, {}}; }
  static McpError tool_execution_failed(std::string d) { return {Kind::ToolExecutionFailed, std::move(d)}; }
  static McpError invalid_response(std::string d) { return {Kind::InvalidResponse, std::move(d)}; }
  static McpError already_connected() { return {Kind::AlreadyConnected, {}}; }
  static McpError not_connected() { return {Kind::NotConnected, {}}; }
  static McpError unsupported_transport(std::string t) { return {Kind::UnsupportedTransport, std::move(t)}; }
  static McpError server_exited(std::string d) { return {Kind::ServerExited, std::move(d)}; }

  std::string text() const;
  bool operator==(const McpError&) const = default;
};

std::string fmt_mcp_error(const McpError& error);

template <class T>
using McpResult = tl::expected<T, McpError>;

inline tl::unexpected<McpError> mcp_fail(McpError e) { return tl::unexpected<McpError>(std::move(e)); }

}  // namespace tarvo::runtime::mcp
