#include "web_api/mcp/mcp_route_table.h"

#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"
#include "web_api/mcp/mcp_routes.h"

namespace tarvo::web_api {

namespace {

constexpr Guards kValidBody{OriginRule::Api, AccountRule::Any, refuse_invalid_mcp_body};

}  // namespace

void register_mcp_routes(V1Router& table) {
  table.path("/mcp-servers", {api("GET", "get_mcp_servers", get_mcp_servers),
                              api_with(kValidBody, "POST", "post_mcp_servers", post_mcp_servers)});
  table.path("/mcp-servers/{server_name}", {api("DELETE", "delete_mcp_servers_by_server_name",
                                                delete_mcp_servers_by_server_name, "server_name")});
  table.path("/mcp-servers/{server_name}/connection",
             {api("POST", "post_mcp_servers_connection", post_mcp_servers_connection, "server_name"),
              api("DELETE", "delete_mcp_servers_connection", delete_mcp_servers_connection, "server_name")});
}

}  // namespace tarvo::web_api
