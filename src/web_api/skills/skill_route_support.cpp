#include "web_api/skills/skill_route_support.h"

#include <utility>

#include "web_api/api_core.h"

namespace tarvo::web_api {

ApiResult<nlohmann::json> skill_refusal(std::string message) {
  return tl::unexpected(unprocessable_error(std::move(message)));
}

net::ServerResponse skill_answer(const WebServerState& state, const net::ServerRequest& request,
                                 const ApiResult<nlohmann::json>& result) {
  return api_json_response(state, request.headers, result);
}

}  // namespace tarvo::web_api
