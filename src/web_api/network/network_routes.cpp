#include "web_api/network/network_routes.h"

#include <nlohmann/json.hpp>

#include "runtime/network/probe.h"
#include "web_api/host_services.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

async::Task<net::ServerResponse> get_network_status(std::shared_ptr<WebServerState> state,
                                                    net::ServerRequest request) {
  std::optional<runtime::network::NetworkStatus> status;
  if (state->api && host_services(*state->api).network_probe)
    status = host_services(*state->api).network_probe->current_network_status();
  nlohmann::json body = status ? runtime::network::network_status_json(*status) : nlohmann::json(nullptr);
  co_return api_json_response(*state, request.headers, ApiResult<nlohmann::json>(std::move(body)));
}

async::Task<net::ServerResponse> post_network_probe(std::shared_ptr<WebServerState> state, net::ServerRequest request) {
  // The table's origin rule keeps an untrusted caller from the gate: it cannot move the last trigger time.
  bool triggered = false;
  if (state->api && host_services(*state->api).network_probe)
    triggered = host_services(*state->api).network_probe->request_network_probe();
  nlohmann::json body = {{"triggered", triggered}};
  co_return api_json_response(*state, request.headers, ApiResult<nlohmann::json>(std::move(body)));
}

}  // namespace tarvo::web_api
