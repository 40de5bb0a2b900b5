/*
 * Gives the skill routes their folders and turns refusals and results into the API's answer form.
 */
#include "web_api/skills/skill_route_support.h"

#include <utility>

#include "web_api/api_core.h"

namespace tarvo::web_api {

ApiResult<storage::UserPaths> skill_user_paths(const WebApiState* api) {
  // A null state and a missing account give the same error, so callers may pass the pointer
  // unchecked.
  if (!api || !core(*api).user_storage) return tl::unexpected(not_signed_in_error());
  auto paths = core(*api).user_storage->require_paths();
  if (!paths) return tl::unexpected(api_error_from_general_error(paths.error()));
  return std::move(*paths);
}

std::filesystem::path skill_data_home(const WebApiState& api) {
  return core(api).data_home ? *core(api).data_home : core(api).boot.data_home;
}

// Holds an error on every call, so work can return it directly as its answer.
ApiResult<nlohmann::json> skill_refusal(std::string message) {
  return tl::unexpected(unprocessable_error(std::move(message)));
}

net::ServerResponse skill_answer(const WebServerState& state, const net::ServerRequest& request,
                                 const ApiResult<nlohmann::json>& result) {
  return api_json_response(state, request.headers, result);
}

}  // namespace tarvo::web_api
