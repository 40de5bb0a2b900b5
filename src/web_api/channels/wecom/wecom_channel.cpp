#include "web_api/channels/wecom/wecom_channel.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/im_attachments.h"
#include "connector/im/shared/session_router.h"
#include "connector/im/wecom/aibot_client.h"
#include "connector/im/wecom/connector.h"
#include "connector/im/wecom/download.h"
#include "connector/im/wecom/frames.h"
#include "connector/im/wecom/platform_id.h"
#include "connector/im/wecom/registration.h"
#include "connector/im/wecom/stored_config.h"
#include "logging/logging.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/inbound_helpers.h"

namespace tarvo::web_api {
namespace {

namespace im = connector::im;
namespace wecom = connector::im::wecom;
using im::shared::ChannelState;
using runtime::events::ImPlatform;

constexpr const char* kTarget = "app_lib::web_api";
constexpr const char* kGroupWord = "企微群";
constexpr ChannelStartSite kSite{connector::im::wecom::kWecomPlatform, kTarget, "WeCom"};

Result<im::shared::ConfiguredChannel<im::wecom::WecomStoredConfig>> resolve_wecom_credentials(
    const ImChannelsContext& context) {
  return im::shared::with_channel_secret(im::wecom::load_wecom_stored_config(context.channels_dir),
                                 context.master_key.get());
}

ChannelInboundRoute wecom_route(std::shared_ptr<WebApiState> state,
                                std::shared_ptr<wecom::WecomConnector> connector) {
  ChannelInboundRoute route;
  route.platform = connector::im::wecom::kWecomPlatform;
  route.platform_key = "wecom";
  route.log_name = "WeCom";
  route.group_word = kGroupWord;
  route.new_label = [](const im::shared::ImInboundMessage& m) {
    return m.one_to_one ? m.sender_name : channel_group_title(kGroupWord, m.chat_id);
  };
  route.record_target = [connector](std::string id, im::shared::ImInboundMessage m) -> async::Task<void> {
    co_await connector->set_session_target(std::move(id), m.chat_id);
  };
  route.download = [state](im::shared::ImInboundMessage m) {
    return download_wecom_attachments(state, m.message_id, m.files);
  };
  // A reply carries the req_id of the callback it answers.
  route.reply_to = [](const im::shared::ImInboundMessage& m) { return m.extra2; };
  return route;
}

async::Task<void> forward_wecom_pending_replies(async::Receiver<HostEvent> events,
                                                std::shared_ptr<wecom::WecomConnector> connector) {
  auto reaches = [connector](std::string id) { return connector->has_session_target(std::move(id)); };
  co_await forward_pending_prompts(std::move(events), connector, std::move(reaches), "WeCom");
}

async::Task<ApiResult<void>> start_locked(std::shared_ptr<WebApiState> state) {
  auto context = im_channels_context(*state);
  if (!context) co_return tl::unexpected(context.error());
  auto& slots = wecom_channel_slots(*state);
  auto read = [ctx = *context] { return resolve_wecom_credentials(ctx); };
  auto stored = co_await async::run_blocking(std::move(read));
  if (auto settled = co_await settle_unstartable(state, *context, kSite, failure_text(stored),
                                                 stored && stored->config.enabled))
    co_return std::move(*settled);
  co_await stop_channel_worker(state, slots, connector::im::wecom::kWecomPlatform);
  const std::string bot_id = stored->config.credentials.bot_id;
  const std::uint64_t generation =
      co_await begin_channel_connecting(state, *context, kSite, slots.generation, bot_id);

  auto client = std::make_shared<wecom::AibotClient>();
  client->bot_id = bot_id;
  client->secret = stored->secret;
  client->ws_url = slots.aibot_ws_url.value_or(wecom::wecom_aibot_ws_url());
  client->heartbeat_interval = std::chrono::seconds(30);
  client->ack_timeout = std::chrono::seconds(10);
  client->reconnect_base_delay = std::chrono::seconds(1);
  client->max_missed_pings = 3;
  client->max_reconnect_attempts = 10;
  client->max_auth_failures = 5;
  auto reporter = generation_reporter(state, slots.generation, *context, connector::im::wecom::kWecomPlatform, generation);
  auto connector = std::make_shared<wecom::WecomConnector>(bot_id, client, reporter);
  CancelToken cancel;
  im::shared::ConnectorStartContext start_context;
  start_context.cancel = cancel.child();
  auto started = co_await connector->start(std::move(start_context));
  if (!started) co_return tl::unexpected(ApiError::unprocessable(started.error().display()));

  auto [forward_tx, forward_rx] = async::make_unbounded_channel<HostEvent>();
  auto executor = co_await boost::asio::this_coro::executor;
  ChannelWorker worker;
  worker.connector = connector;
  worker.cancel = cancel;
  worker.forwarding = async::spawn(executor, forward_wecom_pending_replies(std::move(forward_rx), connector));
  ChannelInboundContext inbound{wecom_route(state, connector), bot_id, state, connector,
                                std::move(forward_tx)};
  auto stream = std::make_shared<im::shared::ImInboundStream>(std::move(*started));
  worker.inbound = async::spawn(
      executor, run_channel_inbound_loop(
                    std::move(inbound), im::shared::im_sessions_path(context->channels_dir, connector::im::wecom::kWecomPlatform),
                    cancel.child(), [stream] { return stream->next(); }, kTarget));
  co_await install_channel_worker(state, slots, connector::im::wecom::kWecomPlatform, std::move(worker));
  co_return ApiResult<void>{};
}

}  // namespace

WecomChannelSlots& wecom_channel_slots(const WebApiState& state) {
  return feature_slice<WecomChannelSlots>(state);
}

std::string wecom_registration_base(const WebApiState& state) {
  return wecom_channel_slots(state).registration_base_url.value_or(wecom::wecom_registration_base_url());
}

async::Task<ApiResult<nlohmann::json>> begin_wecom_channel_registration(std::shared_ptr<WebApiState> state) {
  auto begun = co_await wecom::begin_wecom_scan_registration(wecom_registration_base(*state));
  if (!begun) co_return tl::unexpected(ApiError::unprocessable(begun.error().message()));
  co_return std::move(*begun);
}

async::Task<ApiResult<void>> start_wecom_channel(std::shared_ptr<WebApiState> state) {
  co_return co_await start_locked(state);
}

async::Task<void> stop_wecom_channel(std::shared_ptr<WebApiState> state) {
  co_await stop_channel_worker(state, wecom_channel_slots(*state), connector::im::wecom::kWecomPlatform);
}

async::Task<ApiResult<im::shared::ChannelStatusView>> configure_wecom_channel(std::shared_ptr<WebApiState> state,
                                                                      WecomConfigInput input) {
  auto context = im_channels_context(*state);
  if (!context) co_return tl::unexpected(context.error());
  auto store = [ctx = *context, input]() -> Status {
    auto bot_id = require_non_empty_field(input.bot_id, "bot_id");
    if (!bot_id) return fail(bot_id.error());
    auto secret = require_non_empty_field(input.secret, "secret");
    if (!secret) return fail(secret.error());
    std::optional<std::string> display_name;
    if (input.display_name && !unicode::trim(*input.display_name).empty())
      display_name = std::string(unicode::trim(*input.display_name));
    // Without the master key the secret would lie in the clear: refused, nothing written.
    auto protected_secret = im::shared::protect_channel_secret(ctx.master_key.get(), *secret);
    if (!protected_secret) return fail(protected_secret.error());
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    auto existing = im::wecom::load_wecom_stored_config(ctx.channels_dir);
    if (!existing) return fail(existing.error());
    im::wecom::WecomStoredConfig config;
    config.credentials.bot_id = *bot_id;
    config.credentials.secret_encrypted = protected_secret->first;
    config.credentials.secret_storage = protected_secret->second;
    config.display_name = std::move(display_name);
    config.metadata.created_at =
        *existing && !(*existing)->metadata.created_at.empty() ? (*existing)->metadata.created_at : now;
    config.metadata.updated_at = now;
    Status saved = im::wecom::save_wecom_stored_config(ctx.channels_dir, config);
    if (!saved) return fail(saved.error());
    // Read back once: a file that cannot be read again would start nothing.
    auto check = im::shared::build_channel_status(im::shared::ChannelsRoot{ctx.channels_dir, ctx.master_key.get()},
                                          connector::im::wecom::kWecomPlatform, ChannelState::Disconnected, std::nullopt);
    if (!check) return fail(check.error());
    return {};
  };
  Status stored;
  {
    auto guard = co_await channel_config_lock(*state, connector::im::wecom::kWecomPlatform).lock();
    stored = co_await async::run_blocking(std::move(store));
  }
  if (!stored) co_return tl::unexpected(ApiError::unprocessable(stored.error().message()));
  auto started = co_await start_platform_channel(state, connector::im::wecom::kWecomPlatform);
  if (!started) co_return tl::unexpected(started.error());
  auto again = im_channels_context(*state);
  if (!again) co_return tl::unexpected(again.error());
  co_return channel_status_response(*state, *again, connector::im::wecom::kWecomPlatform);
}

async::Task<DownloadedAttachments> download_wecom_attachments(std::shared_ptr<WebApiState> state,
                                                              std::string message_id,
                                                              std::vector<im::shared::ImInboundFile> files) {
  auto fetch = [folder = core(*state).boot.data_home / "tmp" / "wecom_downloads"](
                   std::string reference, std::string extension) -> async::Task<Result<StoredAttachment>> {
    auto file = co_await wecom::download_wecom_attachment(std::move(reference), folder, std::move(extension));
    if (!file) co_return fail(file.error());
    co_return StoredAttachment{file->path, file->size, file->mime_type};
  };
  co_return co_await download_channel_attachments(std::move(message_id), std::move(files), "wecom",
                                                  std::move(fetch));
}

}  // namespace tarvo::web_api
