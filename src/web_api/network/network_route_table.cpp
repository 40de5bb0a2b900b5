#include "web_api/network/network_route_table.h"

#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"
#include "web_api/network/network_routes.h"

namespace tarvo::web_api {

void register_network_status_routes(V1Router& table) {
  table.path("/network/status", {api("GET", "get_network_status", get_network_status)});
}

void register_network_probe_routes(V1Router& table) {
  table.path("/network/probe", {api("POST", "post_network_probe", post_network_probe)});
}

}  // namespace tarvo::web_api
