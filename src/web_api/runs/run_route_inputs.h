#pragma once
// The inputs of the run and decision routes: route_inputs, then the service-stopped answer when the server
// runs without an application state (its runs, sessions and queues live there).
#include <string_view>

#include "web_api/http/api_error.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

template <class Input = NoInput, std::convertible_to<std::string_view>... Names>
RouteRead<Input, sizeof...(Names)> live_route_inputs(const WebServerState& state,
                                                     const net::ServerRequest& request, Names... names) {
  auto in = route_inputs<Input>(state, request, names...);
  if (in && !state.api)
    return tl::unexpected(api_json_response(state, request.headers, tl::unexpected(service_stopped_error())));
  return in;
}

}  // namespace tarvo::web_api
