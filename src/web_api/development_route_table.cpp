#include "web_api/development_route_table.h"

#include <filesystem>
#include <utility>

#include "common/async/run_blocking.h"
#include "web_api/api_core.h"
#include "web_api/development_environment.h"
#include "web_api/http/api_error.h"
#include "web_api/http/v1_guards.h"
#include "web_api/http/v1_router.h"

namespace tarvo::web_api {

namespace {

using net::ServerRequest;
using net::ServerResponse;
using StatePtr = std::shared_ptr<WebServerState>;

async::Task<ServerResponse> get_development_environment_route(StatePtr state, ServerRequest request) {
  co_return api_json_response(*state, request.headers, get_development_environment());
}

async::Task<ServerResponse> put_development_environment_route(
    StatePtr state, ServerRequest request, RouteInputs<BodyOf<DevEnvironmentRequest>, 0> in) {
  auto& body = in.input;
  std::filesystem::path data_home = state->api ? core(*state->api).boot.data_home : std::filesystem::path();
  // The global configuration is written with fsync: off the I/O thread.
  // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
  auto write = [data_home, change = std::move(body)] {
    return put_development_environment(data_home, change);
  };
  auto changed = co_await async::run_blocking(std::move(write));
  ApiResult<nlohmann::json> answer = changed ? ApiResult<nlohmann::json>(std::move(*changed))
                                             : tl::unexpected(api_error_from_general_error(changed.error()));
  co_return api_json_response(*state, request.headers, answer);
}

}  // namespace

void register_development_routes(V1Router& table) {
  table.path("/development/environment",
             {api("GET", "get_development_environment", get_development_environment_route),
              api<BodyOf<DevEnvironmentRequest>>("PUT", "put_development_environment",
                                                 put_development_environment_route)});
}

}  // namespace tarvo::web_api
