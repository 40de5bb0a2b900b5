/*
 * Serves a preview request by passing its method, capability and path to the documents resource
 * server, once the origin check has let it through.
 */
#include "web_api/files/preview_resource_route.h"

#include <string>
#include <utility>

#include "common/async/task.h"
#include "net/router.h"
#include "documents/resource_server.h"
#include "web_api/host_services.h"
#include "web_api/http/api_error.h"
#include "web_api/http/web_server_state.h"
#include "web_api/web_api_state.h"

namespace tarvo::web_api {

async::Task<net::ServerResponse> get_previews(std::shared_ptr<WebServerState> state,
                                              net::ServerRequest request) {
  if (auto refused = refuse_disallowed_origin(*state, request.headers)) co_return std::move(*refused);
  std::shared_ptr<documents::PreviewCapabilityRegistry> registry;
  // Without an API the registry stays null and is passed on that way.
  if (state->api) registry = host_services(*state->api).preview_registry;
  std::string capability;
  std::string path;
  // Values are decoded here, so "a%20b.html" is handed on as "a b.html"; a parameter that is
  // absent stays an empty string.
  for (const auto& [name, value] : request.params) {
    if (name == "capability") capability = net::percent_decode(value);
    if (name == "path") path = net::percent_decode(value);
  }
  co_return co_await documents::serve_preview_resource(std::move(registry), std::move(request.method),
                                                              std::move(capability), std::move(path));
}

}  // namespace tarvo::web_api
