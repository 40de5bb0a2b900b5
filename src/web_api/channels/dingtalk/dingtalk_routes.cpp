#include "web_api/channels/dingtalk/dingtalk_routes.h"

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "web_api/channels/dingtalk/dingtalk_channel.h"

namespace tarvo::web_api {

async::Task<net::ServerResponse> post_channels_dingtalk_greeting(std::shared_ptr<WebServerState> state,
                                                                 net::ServerRequest request) {
  if (!state->api)
    co_return api_json_response(*state, request.headers,
                                ApiResult<nlohmann::json>(tl::unexpected(not_signed_in_error())));
  auto answer = co_await send_dingtalk_greeting(state->api);
  co_return api_json_response(*state, request.headers, std::move(answer));
}

}  // namespace tarvo::web_api
