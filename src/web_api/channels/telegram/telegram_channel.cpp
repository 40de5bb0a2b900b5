#include "web_api/channels/telegram/telegram_channel.h"

#include <string>

#include <boost/asio/this_coro.hpp>

#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "connector/im/shared/session_router.h"
#include "connector/im/telegram/platform_id.h"
#include "connector/im/telegram/stored_config.h"
#include "logging/logging.h"
#include "storage/crypto.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/agent_runtimes/channel_subscribers.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/channel_worker.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/running_worker.h"
#include "web_api/channels/telegram/telegram_turn.h"
#include "web_api/channels/telegram/telegram_turn_part.h"
#include "web_api/runs/permission_decisions.h"
#include "web_api/web_api_state.h"

namespace tarvo::web_api {

namespace im = connector::im;
namespace tg = connector::im::telegram;

namespace {

constexpr const char* kTarget = "app_lib::web_api";
constexpr ChannelStartSite kSite{connector::im::telegram::kTelegramPlatform, kTarget, "Telegram"};

async::Task<Result<tg::ApprovalResolution>> resolve_approval(
    std::shared_ptr<TelegramPermissionCallback> callback, std::string session_id, std::string ask_id,
    tg::ApprovalDecision decision) {
  ApprovalChoice choice = decision == tg::ApprovalDecision::Allow    ? ApprovalChoice::AllowOnce
                          : decision == tg::ApprovalDecision::Always ? ApprovalChoice::AllowAlways
                                                                     : ApprovalChoice::Deny;
  auto outcome = co_await (*callback)(std::move(session_id), std::move(ask_id), choice);
  switch (outcome.kind) {
    case ApprovalCallbackOutcome::Kind::Submitted:
      co_return tg::ApprovalResolution{tg::ApprovalResolution::Kind::Submitted, {}};
    case ApprovalCallbackOutcome::Kind::Expired:
      co_return tg::ApprovalResolution{tg::ApprovalResolution::Kind::Expired, {}};
    case ApprovalCallbackOutcome::Kind::Failed:
      break;
  }
  co_return fail(outcome.error ? *outcome.error : Error("approval failed"));
}

// The approval buttons resolve the pending permission request of the conversation.
tg::ApprovalResolver approval_resolver(std::weak_ptr<WebApiState> state) {
  auto callback =
      std::make_shared<TelegramPermissionCallback>(telegram_permission_callback(std::move(state)));
  return [callback](std::string session_id, std::string ask_id, tg::ApprovalDecision decision) {
    return resolve_approval(callback, std::move(session_id), std::move(ask_id), decision);
  };
}

}  // namespace

// Called with the platform's lifecycle lock held (the channel hub's, or start_telegram_channel's caller).
async::Task<void> stop_telegram_channel(std::shared_ptr<WebApiState> state) {
  TelegramChannelState& channel = telegram_channel_state(*state);
  std::optional<TelegramWorker> worker =
      co_await take_running_worker(*channel.generation, channel.worker_mutex, channel.worker);
  if (worker) {
    // Out of the slot first: a turn that ends while the channel stops sees at once that its channel left
    // it, rather than answer through a connector whose replies are closing.
    (void)co_await swap_running_connector(state, connector::im::telegram::kTelegramPlatform, nullptr);
    worker->cancel.cancel();
    // The long poll saves its offset on the way out: a restart resumes after the last handled update.
    co_await worker->connector->wait_transport_ended();
    (void)co_await worker->connector->stop();
    worker->inbound.abort();
    worker->forwarder.abort();
    if (worker->reply_lanes) worker->reply_lanes->close();
  }
  if (auto routes = agent_slots(*state).channel_subscribers.at(connector::im::telegram::kTelegramPlatform))
    routes->clear();
}

std::string telegram_api_base(const WebApiState& state) {
  const auto& own = telegram_channel_state(state).api_base_url;
  return own ? *own : tg::telegram_api_base_url();
}

Result<std::pair<im::telegram::TelegramStoredConfig, std::string>> resolve_telegram_bot_token(
    const ImChannelsContext& context) {
  auto config = im::telegram::load_telegram_stored_config(context.channels_dir);
  if (!config) return fail(config.error());
  if (!*config) return fail(kTelegramNotConfigured);
  const auto& credentials = (*config)->credentials;
  if (credentials.bot_token_storage == im::shared::CredentialStorageMode::PlaintextFallback)
    return std::pair{**config, std::string(tg::trim_white_space(credentials.bot_token_encrypted))};
  if (!context.master_key) return fail(kTelegramNoSecureStorage);
  auto token = storage::decrypt_string(*context.master_key, credentials.bot_token_encrypted);
  if (!token) return fail(token.error());
  // A token stored before tokens were trimmed on save is used without its white space.
  return std::pair{**config, std::string(tg::trim_white_space(*token))};
}

void publish_telegram_channel_state(const WebApiState& state, const ImChannelsContext& context,
                                    im::shared::ChannelState channel_state,
                                    std::optional<std::string> last_error) {
  publish_channel_state(state, context, connector::im::telegram::kTelegramPlatform, channel_state,
                        std::move(last_error));
}

ApiResult<nlohmann::json> telegram_channel_status_response(const WebApiState& state,
                                                           const ImChannelsContext& context) {
  auto view = channel_status_response(state, context, connector::im::telegram::kTelegramPlatform);
  if (!view) return tl::unexpected(view.error());
  return im::shared::serialize_channel_status(*view);
}

tg::ChannelStateReporter telegram_state_reporter(std::weak_ptr<WebApiState> weak, ImChannelsContext context,
                                                 std::uint64_t generation) {
  auto live = weak.lock();
  if (!live)
    return [](im::shared::ChannelState, std::optional<std::string>) {};  // nothing left to publish to
  // Reports of an older start are dropped.
  return generation_reporter(std::move(weak), telegram_channel_state(*live).generation, context,
                             connector::im::telegram::kTelegramPlatform, generation);
}

async::Task<ApiResult<void>> start_telegram_channel(std::shared_ptr<WebApiState> state) {
  auto context = im_channels_context(*state);
  if (!context) co_return tl::unexpected(context.error());
  const ImChannelsContext ctx = *context;

  auto resolve = [ctx] { return resolve_telegram_bot_token(ctx); };
  auto resolved = co_await async::run_blocking(std::move(resolve));
  if (auto settled = co_await settle_unstartable(state, ctx, kSite, failure_text(resolved),
                                                 resolved && resolved->first.enabled))
    co_return std::move(*settled);
  auto [config, token] = std::move(*resolved);

  TelegramChannelState& channel = telegram_channel_state(*state);
  co_await stop_telegram_channel(state);
  const std::string account_key = "tg-" + config.bot.bot_id;
  const std::uint64_t generation =
      co_await begin_channel_connecting(state, ctx, kSite, channel.generation, account_key);
  TLOG_INFO(kTarget, "[web-api] Telegram channel starting generation={}", generation);

  tg::ChannelStateReporter reporter = telegram_state_reporter(state, ctx, generation);

  auto api = tg::build_telegram_api_client(token, telegram_api_base(*state));
  if (!api) co_return tl::unexpected(unprocessable_error(api.error().message()));

  const std::filesystem::path pairings_path =
      im::shared::im_platform_dir(ctx.channels_dir, connector::im::telegram::kTelegramPlatform) /
      std::string(tg::kPendingPairingsFile);
  tg::PairingStore pairings = co_await tg::PairingStore::load_from_disk(pairings_path);
  pairings.bind_path(pairings_path);

  tg::TelegramConnectorParts parts;
  parts.bot_id = config.bot.bot_id;
  parts.bot_username = config.bot.bot_username;
  parts.api = *api;
  parts.channels_root = ctx.channels_dir;
  parts.reporter = reporter;
  parts.pairings = pairings;
  parts.config_lock = &channel_config_lock(*state, connector::im::telegram::kTelegramPlatform);
  parts.connected_on_identity = true;
  auto connector = std::make_shared<tg::TelegramConnector>(std::move(parts));
  connector->set_attachment_policy(telegram_attachment_policy(state));
  connector->set_delivery_listener([weak = std::weak_ptr<WebApiState>(state)](
                                       std::string session_id, im::shared::DeliveryRecord record) {
    return note_telegram_delivery(weak, std::move(session_id), std::move(record));
  });
  {
    auto slot = co_await connector->approvals()->resolver_lock.write();
    connector->approvals()->resolver = approval_resolver(state);
  }

  CancelToken cancel;
  auto inbound = co_await connector->start_telegram(cancel);
  auto [events_tx, events_rx] = async::make_unbounded_channel<HostEvent>();
  auto executor = co_await boost::asio::this_coro::executor;
  auto reply_lanes = std::make_shared<TelegramReplyLanes>(connector, telegram_turn_sessions(*state));
  async::TaskHandle forwarder =
      async::spawn(executor, TelegramReplyLanes::run(reply_lanes, std::move(events_rx)));
  if (auto routes = agent_slots(*state).channel_subscribers.at(connector::im::telegram::kTelegramPlatform))
    routes->set_channel_sender(events_tx);
  TelegramInboundInputs in{
      im::shared::im_sessions_path(ctx.channels_dir, connector::im::telegram::kTelegramPlatform),
      account_key,
      std::move(inbound),
      cancel,
      connector,
      std::move(events_tx),
      TelegramDownloadContext{*core(*state).data_home / "tmp" / "telegram_downloads", *api},
      state,
      reply_lanes};
  async::TaskHandle inbound_task = async::spawn(executor, run_telegram_inbound_loop(std::move(in)));
  (void)co_await swap_running_connector(state, connector::im::telegram::kTelegramPlatform, connector);
  {
    auto guard = co_await channel.worker_mutex.lock();
    channel.worker = TelegramWorker{connector, cancel, std::move(inbound_task), std::move(forwarder),
                                    std::move(reply_lanes)};
  }
  co_return ApiResult<void>{};
}

async::Task<void> restore_telegram_channel(std::shared_ptr<WebApiState> state) {
  auto context = im_channels_context(*state);
  if (!context) co_return;
  const ImChannelsContext ctx = *context;
  auto load = [dir = ctx.channels_dir] { return im::telegram::load_telegram_stored_config(dir); };
  auto config = co_await async::run_blocking(std::move(load));
  if (!config) {
    TLOG_WARN(kTarget, "[web-api] failed to restore Telegram config: {}", config.error().full_text());
    co_return;
  }
  if (!*config) {
    publish_telegram_channel_state(*state, ctx, im::shared::ChannelState::Unconfigured, std::nullopt);
    co_return;
  }
  if (!(*config)->enabled) {
    publish_telegram_channel_state(*state, ctx, im::shared::ChannelState::Disconnected, std::nullopt);
    co_return;
  }
  // The start of the hub's table (the one this file gives it, unless a test put another there).
  const ChannelStartFn start = channel_lifecycle(*state, connector::im::telegram::kTelegramPlatform).start;
  auto started = co_await start(state);
  if (!started)
    TLOG_WARN(kTarget, "[web-api] failed to restore Telegram worker: {}", started.error().message);
}

async::Task<ApiResult<std::shared_ptr<tg::TelegramConnector>>> require_telegram_worker(
    std::shared_ptr<WebApiState> state) {
  TelegramChannelState& channel = telegram_channel_state(*state);
  bool running = false;
  {
    auto guard = co_await channel.worker_mutex.lock();
    running = channel.worker.has_value();
  }
  if (!running) {
    auto started = co_await start_platform_channel(state, connector::im::telegram::kTelegramPlatform);
    if (!started) co_return tl::unexpected(started.error());
  }
  auto guard = co_await channel.worker_mutex.lock();
  if (!channel.worker) co_return tl::unexpected(unprocessable_error(kTelegramWorkerNotRunning));
  co_return channel.worker->connector;
}

async::Task<Status> add_telegram_allowlist_user(std::shared_ptr<WebApiState> state,
                                                std::filesystem::path channels_root,
                                                im::telegram::AllowlistEntry entry) {
  auto guard = co_await channel_config_lock(*state, connector::im::telegram::kTelegramPlatform).lock();
  auto work = [channels_root, entry]() -> Status {
    auto config = im::telegram::load_telegram_stored_config(channels_root);
    if (!config) return fail(config.error());
    if (!*config) return fail(kTelegramNotConfigured);
    auto& list = (*config)->allowlist;
    for (const auto& e : list)
      if (e.user_id == entry.user_id) return {};
    list.push_back(entry);
    (*config)->metadata.updated_at = tg::telegram_utc_text(std::chrono::system_clock::now());
    return im::telegram::save_telegram_stored_config(channels_root, **config);
  };
  co_return co_await async::run_blocking(std::move(work));
}

}  // namespace tarvo::web_api
