/*
 * Reads and replaces the allow list kept in WhatsApp's channel config. Both handlers first require
 * an API state and a channels context, then do their file work through run_blocking and answer
 * through the same JSON helper. The write loads, changes and saves the config under the channel's
 * config lock.
 */
#include "web_api/channels/whatsapp/whatsapp_routes.h"

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/whatsapp/platform_id.h"
#include "connector/im/whatsapp/stored_config.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_lifecycle.h"

namespace tarvo::web_api {
namespace {

namespace im = connector::im;
using Answer = ApiResult<nlohmann::json>;

net::ServerResponse answer(const WebServerState& state, const net::ServerRequest& request, Answer result) {
  return api_json_response(state, request.headers, std::move(result));
}

}  // namespace

async::Task<net::ServerResponse> get_channels_whatsapp_allow_from(std::shared_ptr<WebServerState> state,
                                                                  net::ServerRequest request) {
  if (!state->api) co_return answer(*state, request, tl::unexpected(not_signed_in_error()));
  auto context = im_channels_context(*state->api);
  if (!context) co_return answer(*state, request, tl::unexpected(context.error()));
  const auto path = im::shared::channel_config_path(context->channels_dir, connector::im::whatsapp::kWhatsappPlatform);
  auto read = [path] { return im::whatsapp::load_whatsapp_channel_config(path); };
  auto loaded = co_await async::run_blocking(std::move(read));
  // A config that fails to load is an unprocessable error, kept apart from an absent one, which is
  // a normal null answer.
  if (!loaded)
    co_return answer(*state, request, tl::unexpected(unprocessable_error(loaded.error().message())));
  if (!*loaded) co_return answer(*state, request, nlohmann::json(nullptr));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : (*loaded)->allow_from.value_or(std::vector<std::string>{})) list.push_back(entry);
  co_return answer(*state, request, std::move(list));
}

async::Task<net::ServerResponse> put_channels_whatsapp_allow_from(
    std::shared_ptr<WebServerState> state, net::ServerRequest request,
    RouteInputs<BodyOf<WhatsappAllowFromRequest>, 0> in) {
  if (!state->api) co_return answer(*state, request, tl::unexpected(not_signed_in_error()));
  auto context = im_channels_context(*state->api);
  if (!context) co_return answer(*state, request, tl::unexpected(context.error()));
  const auto path = im::shared::channel_config_path(context->channels_dir, connector::im::whatsapp::kWhatsappPlatform);
  // One writer of config.json at a time: a pairing or an enable in between is not undone.
  auto guard = co_await channel_config_lock(*state->api, connector::im::whatsapp::kWhatsappPlatform).lock();
  // The whole load, change and save runs while the coroutine holds the lock. The config is loaded
  // afresh, so the save carries the other loaded fields along and changes allow_from alone. The
  // lambda is mutable because it moves the list out, which makes it good for one run.
  auto store = [path, list = std::move(in.input.allow_from)]() mutable -> Status {
    auto loaded = im::whatsapp::load_whatsapp_channel_config(path);
    if (!loaded) return tl::unexpected(loaded.error());
    if (!*loaded) return fail("whatsapp not paired yet");
    im::whatsapp::WhatsAppChannelConfig config = std::move(**loaded);
    // An empty list is stored as no list at all, and the next read turns that back into []. A list
    // such as ["a"] replaces the former one; nothing is merged.
    if (list.empty())
      config.allow_from.reset();
    else
      config.allow_from = std::move(list);
    return im::whatsapp::save_whatsapp_channel_config(path, config);
  };
  auto saved = co_await async::run_blocking(std::move(store));
  // A failed load, a missing pairing and a failed save all end here and differ by message alone.
  if (!saved) co_return answer(*state, request, tl::unexpected(unprocessable_error(saved.error().message())));
  co_return answer(*state, request, nlohmann::json(nullptr));
}

}  // namespace tarvo::web_api
