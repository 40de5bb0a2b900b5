#include "web_api/channels/feishu_channel.h"

#include <chrono>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/async/channel.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "connector/im/feishu/open_api.h"
#include "connector/im/feishu/connector.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/session_router.h"
#include "logging.h"
#include "net/http_client_async.h"
#include "net/http_status.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/feishu_forwarding.h"
#include "web_api/channels/feishu_inbound.h"
#include "web_api/web_api_state.h"

namespace tarvo::web_api {

namespace im = connector::im;
namespace feishu = connector::im::feishu;

namespace {

constexpr const char* kTarget = "app_lib::web_api::channels::feishu";
constexpr auto kFeishu = runtime::ImPlatform::Feishu;
constexpr std::size_t kFeishuIndex = static_cast<std::size_t>(kFeishu);

struct Report {
  im::ChannelState state;
  std::optional<std::string> error;
};

// The tenant token of the app. One request per call: the per-app token cache of the IM core takes its
// place once it is in.
async::Task<Result<std::string>> fetch_tenant_token(std::string api_base, std::string app_id,
                                                    std::string app_secret) {
  auto request = net::HttpRequest::post(api_base + "/open-apis/auth/v3/tenant_access_token/internal");
  request.json(nlohmann::json{{"app_id", app_id}, {"app_secret", app_secret}}.dump());
  net::HttpClient client;
  auto answer = co_await net::async_send(client, std::move(request));
  if (!answer) co_return fail(Error("Failed to request feishu tenant_access_token", answer.error()));
  if (answer->head.status < 200 || answer->head.status > 299)
    co_return fail("feishu tenant_access_token http: " + net::status_text(answer->head.status) + " " +
                   answer->body);
  auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("code") || !parsed["code"].is_number_integer() ||
      !parsed.contains("tenant_access_token") || !parsed["tenant_access_token"].is_string() ||
      !parsed.contains("expire") || !parsed["expire"].is_number_unsigned())
    co_return fail(Error("parse feishu token resp", Error("the answer is not a token reply")));
  if (auto code = parsed["code"].get<std::int64_t>(); code != 0)
    co_return fail(fmt::format("feishu tenant_access_token errcode={} msg={}", code,
                               parsed.value("msg", std::string())));
  co_return parsed["tenant_access_token"].get<std::string>();
}

// Publishes the connector's reports in order, off the I/O threads (the view reads config.json).
async::Task<void> publish_reports(std::weak_ptr<WebApiState> weak, ImChannelsContext context,
                                  async::Receiver<Report> reports) {
  while (auto report = co_await reports.receive()) {
    auto state = weak.lock();
    if (!state) co_return;
    auto publish = [state, context, report = std::move(*report)] {
      publish_channel_state(*state, context, kFeishu, report.state, report.error);
    };
    (void)co_await async::run_blocking(std::move(publish));
  }
}

// Answers each card callback; no card of this channel carries an action it could decode yet.
async::Task<void> answer_card_actions(async::Receiver<feishu::FeishuCardActionJob> jobs) {
  while (auto job = co_await jobs.receive()) {
    TLOG_WARN(kTarget, "[feishu-card-trace] stage=parse_failed message_id={}", job->message_id);
    (void)job->responder.send(
        nlohmann::json{{"toast", {{"content", "无法识别该操作"}, {"type", "warning"}}}});
  }
}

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
  channel.generation->fetch_add(1);
  std::optional<FeishuChannelWorker> worker;
  {
    auto guard = co_await channel.worker_mutex.lock();
    worker = std::move(channel.worker);
    channel.worker.reset();
  }
  (void)co_await swap_running_connector(state, kFeishu, nullptr);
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

  struct Resolved {
    im::FeishuStoredConfig config;
    std::string app_secret;
  };
  auto resolve = [dir = context->channels_dir, key = context->master_key]() -> Result<Resolved> {
    auto loaded = im::load_feishu_stored_config(dir);
    if (!loaded) return fail(loaded.error());
    if (!*loaded) return fail(im::channel_not_configured_text(kFeishu));
    auto secret = im::resolve_stored_secret((*loaded)->credentials.app_secret_encrypted,
                                            (*loaded)->credentials.app_secret_storage, key.get(), kFeishu);
    if (!secret) return fail(secret.error());
    return Resolved{std::move(**loaded), std::move(*secret)};
  };
  auto resolved = co_await async::run_blocking(std::move(resolve));
  if (!resolved) {
    auto publish = [state, ctx = *context, text = resolved.error().message()] {
      publish_channel_state(*state, ctx, kFeishu, im::ChannelState::ConfigError, text);
    };
    (void)co_await async::run_blocking(std::move(publish));
    co_return tl::unexpected(unprocessable_error(resolved.error().message()));
  }
  if (!resolved->config.enabled) {
    auto publish = [state, ctx = *context] {
      publish_channel_state(*state, ctx, kFeishu, im::ChannelState::Disconnected, std::nullopt);
    };
    (void)co_await async::run_blocking(std::move(publish));
    co_return ApiResult<void>{};
  }

  co_await stop_feishu_channel(state);
  const std::uint64_t generation = channel.generation->fetch_add(1) + 1;
  const std::string app_id = resolved->config.credentials.app_id;
  if (Status hydrated = co_await hydrate_platform_conversations(state, kFeishu, app_id); !hydrated)
    TLOG_WARN(kTarget, "[web-api] failed to hydrate Feishu conversations: {}", hydrated.error().full_text());
  {
    auto publish = [state, ctx = *context] {
      publish_channel_state(*state, ctx, kFeishu, im::ChannelState::Connecting, std::nullopt);
    };
    (void)co_await async::run_blocking(std::move(publish));
  }

  auto executor = co_await boost::asio::this_coro::executor;
  auto [reports_tx, reports_rx] = async::make_unbounded_channel<Report>();
  auto reports_task = async::spawn(executor, publish_reports(state, *context, std::move(reports_rx)));
  const std::string api_base = channel.api_base.empty() ? feishu::feishu_api_base_url() : channel.api_base;
  feishu::FeishuConnectorOptions options;
  options.app_id = app_id;
  options.app_secret = resolved->app_secret;
  options.api_base = api_base;
  options.token = [api_base, app_id, secret = resolved->app_secret]() {
    return fetch_tenant_token(api_base, app_id, secret);
  };
  // Reports of an earlier start are dropped: the generation has moved on.
  options.reporter = [counter = channel.generation, generation, reports = reports_tx](
                         im::ChannelState reported, std::optional<std::string> error) mutable {
    if (counter->load() != generation) return;
    (void)reports.try_send(Report{reported, std::move(error)});
  };
  auto connector = std::make_shared<feishu::FeishuConnector>(std::move(options));
  auto receiver = co_await connector->take_card_action_receiver();
  if (!receiver) {
    reports_task.abort();
    co_return tl::unexpected(unprocessable_error(kFeishuReceiverTakenText));
  }

  CancelToken cancel;
  im::ConnectorStartContext start_context;
  start_context.cancel = cancel;
  auto stream = co_await connector->start(std::move(start_context));
  if (!stream) {
    cancel.cancel();
    reports_task.abort();
    co_return tl::unexpected(unprocessable_error(stream.error().display()));
  }
  {
    std::shared_ptr<im::ImConnector> running = connector;
    (void)co_await swap_running_connector(state, kFeishu, std::move(running));
  }

  auto& slots = channel_slots(*state);
  if (!slots.suppression.at(kFeishuIndex))
    slots.suppression.at(kFeishuIndex) = std::make_shared<ReplySuppressionSet>();
  auto [events_tx, events_rx] = async::make_unbounded_channel<HostEvent>();
  auto forwarding = async::spawn(
      executor, run_feishu_forwarding(std::move(events_rx), connector, slots.suppression.at(kFeishuIndex)));
  auto card_action = async::spawn(executor, answer_card_actions(std::move(*receiver)));

  FeishuInboundInputs inbound;
  inbound.sessions_path = im::im_sessions_path(context->channels_dir, kFeishu);
  inbound.app_id = app_id;
  inbound.state = state;
  inbound.stream = std::make_shared<im::ImInboundStream>(std::move(*stream));
  inbound.cancel = cancel;
  inbound.dedup = channel.dedup;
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
