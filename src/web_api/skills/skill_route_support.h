#pragma once
// What the skill routes share: the signed-in user's folders and the data home they work in, the refusal
// and answer shapes, and the two steps most of them take: the inputs with the sign-in check, then the work
// off the I/O thread.
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "net/http_server.h"
#include "storage/current_user_storage.h"
#include "web_api/server/api_error.h"
#include "web_api/server/route_inputs.h"
#include "web_api/server/web_server_state.h"
#include "web_api/skills/skill_registry_scan.h"

namespace tarvo::web_api {

struct WebApiState;

// Unprocessable with the message.
ApiResult<nlohmann::json> skill_refusal(std::string message);

// The work's answer, or the failure of the blocking task itself as its error.
template <class T>
ApiResult<T> joined_answer(Result<ApiResult<T>> joined) {
  if (!joined) return tl::unexpected(api_error_from_join(joined.error()));
  return std::move(*joined);
}

net::ServerResponse skill_answer(const WebServerState& state, const net::ServerRequest& request,
                                 const ApiResult<nlohmann::json>& result);

// route_inputs, then "未登录" when the server runs without an application state.
template <class Input = NoInput, std::convertible_to<std::string_view>... Names>
RouteRead<Input, sizeof...(Names)> signed_in_skill_inputs(const WebServerState& state,
                                                          const net::ServerRequest& request, Names... names) {
  auto in = route_inputs<Input>(state, request, names...);
  if (in && !state.api) return tl::unexpected(skill_answer(state, request, skill_refusal("未登录")));
  return in;
}

// The blocking work run on the pool and answered.
template <class Work>
async::Task<net::ServerResponse> answer_blocking(std::shared_ptr<WebServerState> state,
                                                 net::ServerRequest request, Work work) {
  auto joined = co_await async::run_blocking(std::move(work));
  co_return skill_answer(*state, request, joined_answer(std::move(joined)));
}

}  // namespace tarvo::web_api
