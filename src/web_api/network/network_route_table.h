#pragma once
// The network routes, in their two places of the table. Called by the versioned API's table, in its order.
namespace tarvo::web_api {

class V1Router;

// /network/status
void register_network_status_routes(V1Router& table);
// /network/probe
void register_network_probe_routes(V1Router& table);

}  // namespace tarvo::web_api
