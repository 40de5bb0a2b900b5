#include "web_api/channels/feishu/feishu_channel.h"

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/async/channel.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "connector/im/feishu/connector.h"
#include "connector/im/feishu/open_api.h"
#include "connector/im/feishu/platform_id.h"
#include "connector/im/feishu/stored_config.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/session_router.h"
#include "logging/logging.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/agent_runtimes/channel_subscribers.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/channel_worker.h"
#include "web_api/channels/feishu/feishu_card_action.h"
#include "web_api/channels/feishu/feishu_forwarding.h"
#include "web_api/channels/feishu/feishu_inbound.h"
#include "web_api/channels/feishu/feishu_reply_state.h"
#include "web_api/channels/running_worker.h"
#include "web_api/web_api_state.h"

namespace tarvo::web_api {

namespace im = connector::im;
namespace feishu = connector::im::feishu;

namespace {

constexpr const char* kTarget = "app_lib::web_api::channels::feishu";
constexpr auto kFeishu = connector::im::feishu::kFeishuPlatform;
constexpr ChannelStartSite kSite{kFeishu, kTarget, "Feishu", true};

std::int64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

FeishuChannelState& feishu_channel_state(const WebApiState& state) {
  return feature_slice<FeishuChannelState>(state);
}

async::Task<void> stop_feishu_channel(std::shared_ptr<WebApiState> state) {
  auto& channel = feishu_channel_state(*state);
  std::optional<FeishuChannelWorker> worker =
      co_await take_running_worker(*channel.generation, channel.worker_mutex, channel.worker);
  (void)co_await swap_running_connector(state, kFeishu, nullptr);
  (void)co_await swap_feishu_shared_state(state, nullptr);
  // The routes name the stopped loop: the next start's messages and restored turns set them anew.
  if (auto routes = agent_slots(*state).channel_subscribers.at(kFeishu)) routes->clear();
  if (!worker) co_return;
  worker->cancel.cancel();
  (void)co_await worker->connector->stop();
  worker->inbound.abort();
  worker->forwarding.abort();
  worker->card_action.abort();
  worker->reports.abort();
}

async::Task<ApiResult<void>> start_feishu_channel(std::shared_ptr<WebApiState> state) {
  auto context = im_channels_context(*state);
  if (!context) co_return tl::unexpected(context.error());
  auto& channel = feishu_channel_state(*state);

  auto resolve = [dir = context->channels_dir, key = context->master_key] {
    return im::shared::with_channel_secret(im::feishu::load_feishu_stored_config(dir), key.get());
  };
  auto resolved = co_await async::run_blocking(std::move(resolve));
  if (auto settled = co_await settle_unstartable(state, *context, kSite, failure_text(resolved),
                                                 resolved && resolved->config.enabled))
    co_return std::move(*settled);

  co_await stop_feishu_channel(state);
  const std::string app_id = resolved->config.credentials.app_id;
  const std::uint64_t generation =
      co_await begin_channel_connecting(state, *context, kSite, channel.generation, app_id);

  auto executor = co_await boost::asio::this_coro::executor;
  auto [reporter, reports_task] =
      co_await start_queued_channel_reports(state, *context, kFeishu, channel.generation, generation);
  const std::string api_base = channel.api_base.empty() ? feishu::feishu_api_base_url() : channel.api_base;
  feishu::FeishuConnectorOptions options;
  options.app_id = app_id;
  options.app_secret = resolved->secret;
  options.api_base = api_base;
  // The app's token manager, shared with the turn indicators through the channel's Feishu state.
  auto manager = feishu::make_feishu_token_manager(app_id, resolved->secret, api_base);
  auto shared = std::make_shared<feishu::FeishuSharedState>();
  shared->token_managers[app_id + "::" + resolved->secret] = manager;
  (void)co_await swap_feishu_shared_state(state, shared);
  options.token = [manager]() { return feishu::get_feishu_access_token(manager); };
  options.reporter = std::move(reporter);
  options.earlier_streamer = channel.last_streamer;
  FeishuCardListeners listeners = feishu_card_listeners(state);
  options.card_listener = std::move(listeners.card);
  options.delivery_listener = std::move(listeners.delivery);
  auto connector = std::make_shared<feishu::FeishuConnector>(std::move(options));
  channel.last_streamer = co_await connector->card_streamer();
  auto receiver = co_await connector->take_card_action_receiver();
  if (!receiver) {
    reports_task.abort();
    co_return tl::unexpected(unprocessable_error(kFeishuReceiverTakenText));
  }

  CancelToken cancel;
  im::shared::ConnectorStartContext start_context;
  start_context.cancel = cancel;
  auto stream = co_await connector->start(std::move(start_context));
  if (!stream) {
    cancel.cancel();
    reports_task.abort();
    co_return tl::unexpected(unprocessable_error(stream.error().display()));
  }
  {
    std::shared_ptr<im::shared::ImConnector> running = connector;
    (void)co_await swap_running_connector(state, kFeishu, std::move(running));
  }

  auto [events_tx, events_rx] = async::make_unbounded_channel<HostEvent>();
  auto forwarding = async::spawn(
      executor,
      run_feishu_forwarding(std::move(events_rx), connector, reply_suppression_set(state, kFeishu), shared));
  // The loop of this start follows the chats it takes up without a message of its own (a turn put back from
  // the queue).
  if (auto routes = agent_slots(*state).channel_subscribers.at(kFeishu)) routes->set_channel_sender(events_tx);
  auto card_action = async::spawn(executor, handle_feishu_card_action(std::move(*receiver), state));

  FeishuInboundInputs inbound;
  inbound.sessions_path = im::shared::im_sessions_path(context->channels_dir, kFeishu);
  inbound.app_id = app_id;
  inbound.state = state;
  inbound.stream = std::make_shared<im::shared::ImInboundStream>(std::move(*stream));
  inbound.cancel = cancel;
  inbound.connector = connector;
  inbound.run_events = std::move(events_tx);
  inbound.started_at_ms = unix_ms_now();
  auto inbound_task = async::spawn(executor, run_feishu_inbound_consumer(std::move(inbound)));

  auto guard = co_await channel.worker_mutex.lock();
  channel.worker = FeishuChannelWorker{connector,
                                       cancel,
                                       std::move(inbound_task),
                                       std::move(forwarding),
                                       std::move(card_action),
                                       std::move(reports_task)};
  co_return ApiResult<void>{};
}

}  // namespace tarvo::web_api
