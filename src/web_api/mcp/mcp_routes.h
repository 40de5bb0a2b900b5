#pragma once
// The MCP server routes: list, add, remove, connect and disconnect the configured servers.
#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

struct WebApiState;

// Adds every server of the active scope's `mcp_servers.json` to the manager, "configured": nothing starts
// until the user connects it. Run by the connector restore at start-up and after each login.
async::Task<Status> restore_configured_mcp_servers(std::shared_ptr<WebApiState> api);

using McpServerInput = RouteInputs<NoInput, 1>;  // server_name

// The answer of POST /mcp-servers before the origin's: 422 when the body is no JSON value.
std::optional<net::ServerResponse> refuse_invalid_mcp_body(const WebServerState& state,
                                                           const net::ServerRequest& request);

RouteHandler get_mcp_servers;
RouteHandler post_mcp_servers;
async::Task<net::ServerResponse> delete_mcp_servers_by_server_name(std::shared_ptr<WebServerState> state,
                                                                   net::ServerRequest request, McpServerInput in);
async::Task<net::ServerResponse> post_mcp_servers_connection(std::shared_ptr<WebServerState> state,
                                                             net::ServerRequest request, McpServerInput in);
async::Task<net::ServerResponse> delete_mcp_servers_connection(std::shared_ptr<WebServerState> state,
                                                               net::ServerRequest request, McpServerInput in);

}  // namespace tarvo::web_api
