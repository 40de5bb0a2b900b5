/*
 * Serves the HTTP requests that list, show, enable, disable, delete and register IM channels and
 * reveal their secrets. A handler with a platform segment parses it first, then needs the API
 * state, and leaves through channel_answer with either a JSON value or an error. Status building,
 * configuration writes and other file work go through run_blocking, awaited from the handler's
 * coroutine. The enable and delete handlers hold the platform's lifecycle lock to their end and
 * take its config lock inside it, only around the file change; that order has to stay the same in
 * both.
 */
#include "web_api/channels/channel_routes.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/platform_descriptor.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_descriptor.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_registration.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/channel_stored_config.h"
#include "web_api/channels/im_platform.h"

namespace tarvo::web_api {
namespace {

namespace im = connector::im;
using net::ServerResponse;
using runtime::events::ImPlatform;
using StatePtr = std::shared_ptr<WebServerState>;
using Answer = ApiResult<nlohmann::json>;

// The platforms in the order of their cards.
std::vector<ImPlatform> view_order() {
  // Pointers are sorted, so the descriptors themselves keep their own order. The elements must
  // outlive this function's loops, which holds as long as the descriptor list is not rebuilt on
  // each call.
  std::vector<const im::shared::ImPlatformDescriptor*> listed;
  for (const auto& descriptor : im::shared::im_platform_descriptors()) listed.push_back(&descriptor);
  // Stable, so platforms with equal positions keep their descriptor order: A, B, C with positions
  // 2, 1, 2 come out as B, A, C.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto* a, const auto* b) { return a->view_position < b->view_position; });
  std::vector<ImPlatform> order;
  for (const auto* descriptor : listed) order.push_back(descriptor->platform);
  return order;
}

// The platforms in the order their conversation lists are read.
std::vector<ImPlatform> conversation_read_order() {
  std::vector<const ImChannelDescriptor*> listed;
  for (const auto& descriptor : im_channel_descriptors()) listed.push_back(&descriptor);
  // Sorts by a position of its own, apart from the cards' one, because this order decides which
  // list get_channels_conversations reads first, and so whose failure text it answers.
  std::stable_sort(listed.begin(), listed.end(), [](const auto* a, const auto* b) {
    return a->conversations_read_position < b->conversations_read_position;
  });
  std::vector<ImPlatform> order;
  for (const auto* descriptor : listed) order.push_back(descriptor->platform);
  return order;
}

// Takes the result by value, so a handler can pass a plain JSON value or a tl::unexpected error
// and both convert to Answer.
ServerResponse channel_answer(const WebServerState& state, const net::ServerRequest& request, Answer result) {
  return api_json_response(state, request.headers, std::move(result));
}

// The null check has to come before the dereference: without an API state there is no channels
// folder to work in, and the caller gets the not-signed-in error instead.
ApiResult<ImChannelsContext> context_of(const WebServerState& state) {
  if (!state.api) return tl::unexpected(not_signed_in_error());
  return im_channels_context(*state.api);
}

// The view as the routes answer it.
Answer view_answer(ApiResult<im::shared::ChannelStatusView> view) {
  // The error passes through unchanged. Callers run this inside run_blocking, so serialization
  // happens there along with the reading of the status.
  if (!view) return tl::unexpected(std::move(view.error()));
  return im::shared::serialize_channel_status(*view);
}

// The platform's secret in plain text, through its stored configuration.
Result<std::string> reveal_secret(const ImChannelsContext& context, ImPlatform platform) {
  // A descriptor without a reveal function marks a platform whose secret cannot be shown.
  // listed_view tests the same pointer for "revealsSecret", so the flag in the list and this
  // route's answer agree.
  const auto& descriptor = im::shared::im_platform_descriptor(platform);
  if (descriptor.reveal_secret) return descriptor.reveal_secret(channels_root(context));
  return fail(std::string(enum_name(platform)) + " 暂不支持查看密钥");
}

// A view of the list with what the page needs to draw a platform it has no code of: the name it gives it,
// whether its secret can be shown and whether it registers through the shared registration routes.
nlohmann::json listed_view(ImPlatform platform, nlohmann::json view) {
  const auto& connector_side = im::shared::im_platform_descriptor(platform);
  const auto& channel_side = im_channel_descriptor(platform);
  view["displayName"] = connector_side.card_name;
  view["revealsSecret"] = connector_side.reveal_secret != nullptr;
  // Both halves of the registration must be open. A platform that has no refusal text but refuses
  // the poll still gets false, since a page could start the registration and never learn its
  // outcome through these routes.
  view["registersByCode"] = !channel_side.registration_refusal && !channel_side.refuses_registration_poll;
  return view;
}

}  // namespace

// Handlers call this before they look at the API state, so an unknown platform is answered as such
// even when nobody is signed in.
ApiResult<ImPlatform> parse_channel_platform_segment(std::string_view segment) {
  auto platform = parse_im_platform(segment);
  if (!platform)
    return tl::unexpected(unprocessable_error("Unsupported channel platform: " + std::string(segment)));
  return *platform;
}

// ---- GET /channels and GET /channels/{platform} ----

async::Task<ServerResponse> get_channels(StatePtr state, net::ServerRequest request) {
  auto context = context_of(*state);
  if (!context) co_return channel_answer(*state, request, tl::unexpected(context.error()));
  // Taken in the coroutine before the blocking work begins, so the lambda below works on fixed
  // copies of each connection state and last error.
  std::map<ImPlatform, ChannelRuntimeState> snapshots;
  for (ImPlatform platform : im::shared::im_platforms())
    snapshots[platform] = channel_runtime_snapshot(*state->api, platform);
  // Capturing by reference works because the coroutine's frame, which holds the context and the
  // snapshots, stays in place until the awaited work is done.
  auto built = co_await async::run_blocking([&]() -> Answer {
    nlohmann::json views = nlohmann::json::array();
    for (ImPlatform platform : view_order()) {
      // at() throws for a missing key, so each platform that has a descriptor must also be in
      // im_platforms(), which filled the map.
      auto snapshot = snapshots.at(platform);
      auto view = im::shared::build_channel_status(channels_root(*context), platform, snapshot.connection,
                                           std::move(snapshot.last_error));
      // One platform whose status cannot be built ends the whole list with its error; the views
      // already collected are dropped and no partial list is answered.
      if (!view) return tl::unexpected(unprocessable_error(view.error().message()));
      // The count comes from the running state and not from the channels folder, so it is filled
      // in after the build and must be set before the view is serialized.
      view->answers_waiting = im_answers_waiting(*state->api, platform);
      views.push_back(listed_view(platform, im::shared::serialize_channel_status(*view)));
    }
    return views;
  });
  if (!built)
    co_return channel_answer(*state, request, tl::unexpected(unprocessable_error(built.error().message())));
  co_return channel_answer(*state, request, std::move(*built));
}

async::Task<ServerResponse> get_channels_by_platform(StatePtr state, net::ServerRequest request,
                                                     ChannelPlatformInput in) {
  auto platform = parse_channel_platform_segment(in.params[0]);
  if (!platform) co_return channel_answer(*state, request, tl::unexpected(platform.error()));
  auto context = context_of(*state);
  if (!context) co_return channel_answer(*state, request, tl::unexpected(context.error()));
  // Reads the stored configuration and the running state without the lifecycle or config lock, so
  // a request made during an enable or delete does not wait here for it to finish.
  auto view = co_await async::run_blocking(
      [&] { return view_answer(channel_status_response(*state->api, *context, *platform)); });
  if (!view)
    co_return channel_answer(*state, request, tl::unexpected(unprocessable_error(view.error().message())));
  co_return channel_answer(*state, request, std::move(*view));
}

// ---- GET /channels/conversations ----

async::Task<ServerResponse> get_channels_conversations(
    StatePtr state, net::ServerRequest request, RouteInputs<QueryOf<ChannelConversationsQuery>, 0> in) {
  // Stays empty when the query names no platform, which means every platform. A name that does not
  // parse is refused, not treated as no filter.
  std::optional<ImPlatform> filter;
  if (in.input.platform) {
    filter = parse_im_platform(*in.input.platform);
    if (!filter)
      co_return channel_answer(*state, request,
                               tl::unexpected(unprocessable_error("Unsupported channel platform")));
  }
  nlohmann::json out = nlohmann::json::array();
  // Without an API state this answers an empty array as a success, unlike the other routes, which
  // answer the not-signed-in error. The filter has been checked by then, so a bad name is still
  // refused.
  if (!state->api) co_return channel_answer(*state, request, std::move(out));
  // Read in their reading order, answered in the platforms' order.
  std::map<ImPlatform, std::vector<im::shared::ChannelConversation>> copied;
  // Each platform's list is read even when a filter is set, and the first one that gives no
  // snapshot ends the request with that platform's own text.
  for (ImPlatform platform : conversation_read_order()) {
    // The copied handle keeps the list alive while its snapshot is taken; the records are then
    // moved out of that snapshot, not out of the list.
    auto list = channel_slots(*state->api).conversations.at(platform);
    auto records = list->snapshot();
    if (!records)
      co_return channel_answer(*state, request,
                               tl::unexpected(unprocessable_error(
                                   im_channel_descriptor(platform).conversations_unavailable_text)));
    for (auto& record : *records)
      if (!filter || record.platform == *filter) copied[platform].push_back(std::move(record));
  }
  // Walks the platforms' general order, so the reading order never shows in the answer. operator[]
  // gives an empty vector for a platform with no matching record, which adds nothing.
  for (ImPlatform platform : im::shared::im_platforms())
    for (const auto& record : copied[platform])
      out.push_back(im::shared::serialize_channel_conversation(record));
  co_return channel_answer(*state, request, std::move(out));
}

// ---- POST /channels/{platform}/secret/reveal ----

async::Task<ServerResponse> post_channels_secret_reveal(StatePtr state, net::ServerRequest request,
                                                        ChannelPlatformInput in) {
  auto platform = parse_channel_platform_segment(in.params[0]);
  if (!platform) co_return channel_answer(*state, request, tl::unexpected(platform.error()));
  auto context = context_of(*state);
  if (!context) co_return channel_answer(*state, request, tl::unexpected(context.error()));
  auto secret = co_await async::run_blocking([&] { return reveal_secret(*context, *platform); });
  if (!secret)
    co_return channel_answer(*state, request, tl::unexpected(unprocessable_error(secret.error().message())));
  // The explicit conversion makes the result a JSON string value, not an object with a field.
  co_return channel_answer(*state, request, nlohmann::json(std::move(*secret)));
}

// ---- PATCH /channels/{platform}/enabled ----

async::Task<ServerResponse> patch_channels_enabled(StatePtr state, net::ServerRequest request,
                                                   RouteInputs<BodyOf<ChannelEnabledPatch>, 1> in) {
  auto platform = parse_channel_platform_segment(in.params[0]);
  if (!platform) co_return channel_answer(*state, request, tl::unexpected(platform.error()));
  const bool enabled = in.input.enabled;
  auto context = context_of(*state);
  if (!context) co_return channel_answer(*state, request, tl::unexpected(context.error()));
  // This handle keeps the API state alive across the awaits and makes the locks, the start or stop
  // and the final view all use the same one, even if state->api changes meanwhile.
  std::shared_ptr<WebApiState> api = state->api;

  // The whole change under the lifecycle lock: a delete or another enable waits for it.
  auto lifecycle = co_await channel_lifecycle_lock(*api, *platform).lock();
  {
    // Held for the write only and released at the end of the block, so neither start nor stop runs
    // with it held. A failed write returns before the connector is touched.
    auto config = co_await channel_config_lock(*api, *platform).lock();
    auto written = co_await async::run_blocking(
        [&] { return set_channel_enabled(channels_root(*context), *platform, enabled); });
    if (!written)
      co_return channel_answer(*state, request,
                               tl::unexpected(unprocessable_error(written.error().message())));
  }
  const ChannelLifecycle& ops = channel_lifecycle(*api, *platform);
  if (enabled) {
    // Copied out of the lifecycle table so that the callable itself lives in this frame until the
    // awaited start ends; a coroutine lambda's captures live in its closure, not in the coroutine.
    ChannelStartFn start = ops.start;
    auto started = co_await start(api);
    // A failed start is answered with its own error, and this handler leaves the setting it has
    // just written as it is.
    if (!started) co_return channel_answer(*state, request, tl::unexpected(started.error()));
  } else {
    ChannelStopFn stop = ops.stop;
    co_await stop(api);
    (void)co_await async::run_blocking([&] {
      // Published after the stop has ended, so the Disconnected state is not announced while the
      // connector is still being shut down. The result is dropped: a failure to publish does not
      // fail the request.
      publish_channel_state(*api, *context, *platform, connector::im::shared::ChannelState::Disconnected,
                            std::nullopt);
    });
  }
  // Still under the lifecycle lock, so the view shows the outcome of this change and not that of a
  // later enable or delete.
  auto view = co_await async::run_blocking(
      [&] { return view_answer(channel_status_response(*api, *context, *platform)); });
  if (!view)
    co_return channel_answer(*state, request, tl::unexpected(unprocessable_error(view.error().message())));
  co_return channel_answer(*state, request, std::move(*view));
}

// ---- DELETE /channels/{platform} ----

async::Task<ServerResponse> delete_channels_by_platform(StatePtr state, net::ServerRequest request,
                                                        ChannelPlatformInput in) {
  auto platform = parse_channel_platform_segment(in.params[0]);
  if (!platform) co_return channel_answer(*state, request, tl::unexpected(platform.error()));
  // Only the API state is needed for the lock, the stop and the emptying of the list, so the
  // context is resolved later, just before the files are touched.
  std::shared_ptr<WebApiState> api = state->api;
  if (!api) co_return channel_answer(*state, request, tl::unexpected(not_signed_in_error()));

  // Held to the end of the handler: an enable for the same platform cannot start the channel
  // between the stop and the removal of its configuration.
  auto lifecycle = co_await channel_lifecycle_lock(*api, *platform).lock();
  ChannelStopFn stop = channel_lifecycle(*api, *platform).stop;
  // The stop comes before the removal so that no connector is left running on a configuration that
  // is being deleted.
  co_await stop(api);
  // A poisoned list stays as it is; the deletion goes on.
  (void)channel_slots(*api).conversations.at(*platform)->replace({});

  auto context = im_channels_context(*api);
  // A failure here comes after the stop and the emptied list, with the stored configuration not
  // yet touched.
  if (!context) co_return channel_answer(*state, request, tl::unexpected(context.error()));
  {
    auto config = co_await channel_config_lock(*api, *platform).lock();
    // Captures the folder and the platform by value, so the work refers to nothing in this frame
    // once it is moved into run_blocking.
    auto remove = [dir = context->channels_dir, p = *platform] { return remove_channel_config(dir, p); };
    auto removed = co_await async::run_blocking(std::move(remove));
    if (!removed)
      co_return channel_answer(*state, request,
                               tl::unexpected(unprocessable_error(removed.error().message())));
  }
  // Whether the deletion is announced is the platform's choice, made in its descriptor. As with
  // disabling, a failed publish is ignored and the deletion still succeeds.
  if (im_channel_descriptor(*platform).delete_publishes_unconfigured)
    (void)co_await async::run_blocking([&] {
      publish_channel_state(*api, *context, *platform, connector::im::shared::ChannelState::Unconfigured,
                            std::nullopt);
    });
  // Built from the platform alone, so the answer does not read the folder again after the removal.
  co_return channel_answer(*state, request,
                           im::shared::serialize_channel_status(unconfigured_channel_view(*platform)));
}

// ---- POST /channels/{platform}/registration and .../registration/{device_code}/poll ----

async::Task<ServerResponse> post_channels_registration(StatePtr state, net::ServerRequest request,
                                                       ChannelPlatformInput in) {
  auto platform = parse_channel_platform_segment(in.params[0]);
  if (!platform) co_return channel_answer(*state, request, tl::unexpected(platform.error()));
  // Tested before the sign-in check, so a platform that does not register this way gives its own
  // refusal text whether or not an API state exists.
  if (auto refusal = im_channel_descriptor(*platform).registration_refusal)
    co_return channel_answer(*state, request, tl::unexpected(unprocessable_error(*refusal)));
  if (!state->api) co_return channel_answer(*state, request, tl::unexpected(not_signed_in_error()));
  ChannelRegistrationBeginFn begin = channel_lifecycle(*state->api, *platform).begin_registration;
  co_return channel_answer(*state, request, co_await begin(state->api));
}

async::Task<ServerResponse> post_channels_registration_poll(StatePtr state, net::ServerRequest request,
                                                            RouteInputs<NoInput, 2> in) {
  auto platform = parse_channel_platform_segment(in.params[0]);
  if (!platform) co_return channel_answer(*state, request, tl::unexpected(platform.error()));
  // A flag separate from the refusal of the start: a platform may accept the start above and still
  // refuse this poll.
  if (im_channel_descriptor(*platform).refuses_registration_poll)
    co_return channel_answer(*state, request,
                             tl::unexpected(unprocessable_error("该频道不使用此注册轮询接口")));
  if (!state->api) co_return channel_answer(*state, request, tl::unexpected(not_signed_in_error()));
  ChannelRegistrationPollFn poll = channel_lifecycle(*state->api, *platform).poll_registration;
  // The handler keeps nothing between polls; each request brings its device code as the second
  // segment, passed on as received.
  co_return channel_answer(*state, request, co_await poll(state->api, in.params[1]));
}

}  // namespace tarvo::web_api
