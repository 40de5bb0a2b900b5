#include "web_api/channels/wecom/wecom_routes.h"

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "connector/im/shared/channel_status.h"
#include "connector/im/wecom/registration.h"
#include "web_api/channels/wecom/wecom_channel.h"

namespace tarvo::web_api {
namespace {

using Answer = ApiResult<nlohmann::json>;

net::ServerResponse answer(const WebServerState& state, const net::ServerRequest& request, Answer result) {
  return api_json_response(state, request.headers, std::move(result));
}

}  // namespace

async::Task<net::ServerResponse> post_channels_wecom_config(std::shared_ptr<WebServerState> state,
                                                            net::ServerRequest request,
                                                            RouteInputs<BodyOf<WecomConfigRequest>, 0> in) {
  if (!state->api) co_return answer(*state, request, tl::unexpected(not_signed_in_error()));
  WecomConfigInput input{std::move(in.input.bot_id), std::move(in.input.secret),
                         std::move(in.input.display_name)};
  auto view = co_await configure_wecom_channel(state->api, std::move(input));
  if (!view) co_return answer(*state, request, tl::unexpected(view.error()));
  co_return answer(*state, request, connector::im::shared::serialize_channel_status(*view));
}

async::Task<net::ServerResponse> post_channels_wecom_registration_scan(std::shared_ptr<WebServerState> state,
                                                                       net::ServerRequest request) {
  if (!state->api) co_return answer(*state, request, tl::unexpected(service_stopped_error()));
  co_return answer(*state, request, co_await begin_wecom_channel_registration(state->api));
}

async::Task<net::ServerResponse> post_channels_wecom_registration_scan_poll(
    std::shared_ptr<WebServerState> state, net::ServerRequest request, RouteInputs<NoInput, 1> in) {
  if (!state->api) co_return answer(*state, request, tl::unexpected(service_stopped_error()));
  auto polled = co_await connector::im::wecom::poll_wecom_scan_registration(
      wecom_registration_base(*state->api), in.params[0]);
  if (!polled)
    co_return answer(*state, request, tl::unexpected(unprocessable_error(polled.error().message())));
  net::ServerResponse response = answer(*state, request, nlohmann::json(*polled));
  response.body = polled->dump();  // the members in their order: state, botId, secret
  co_return response;
}

}  // namespace tarvo::web_api
