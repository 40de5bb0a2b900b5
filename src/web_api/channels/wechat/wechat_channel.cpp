#include "web_api/channels/wechat/wechat_channel.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/im_attachments.h"
#include "connector/im/shared/interaction_prompt.h"
#include "connector/im/shared/session_router.h"
#include "connector/im/wechat/connector.h"
#include "connector/im/wechat/ilink_request.h"
#include "connector/im/wechat/media.h"
#include "connector/im/wechat/platform_id.h"
#include "connector/im/wechat/stored_config.h"
#include "logging/logging.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_inbound.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/inbound_helpers.h"

namespace tarvo::web_api {
namespace {

namespace im = connector::im;
namespace wechat = connector::im::wechat;
using im::shared::ChannelState;
using runtime::events::ImPlatform;
using runtime::events::ImReplyTarget;

constexpr const char* kTarget = "app_lib::web_api::channels::wechat";
constexpr ChannelStartSite kSite{connector::im::wechat::kWechatPlatform, kTarget, "WeChat"};

async::Task<void> stop_locked(std::shared_ptr<WebApiState> state) {
  co_await stop_channel_worker(state, wechat_channel_slots(*state), connector::im::wechat::kWechatPlatform);
}

ChannelInboundRoute wechat_route(std::shared_ptr<WebApiState> state,
                                 std::shared_ptr<wechat::WechatConnector> connector) {
  ChannelInboundRoute route;
  route.platform = connector::im::wechat::kWechatPlatform;
  route.platform_key = "wechat";
  route.log_name = "WeChat";
  route.group_word = "微信群";
  route.new_label = [](const im::shared::ImInboundMessage& m) {
    return m.one_to_one ? m.sender_name : "微信群 " + m.sender_name;
  };
  // The chat's context token as the stream last recorded it goes with the target.
  route.record_target = [connector](std::string id, im::shared::ImInboundMessage m) -> async::Task<void> {
    std::optional<std::string> token;
    {
      auto tokens = connector->context_tokens();
      auto guard = co_await tokens->lock.read();
      if (auto it = tokens->tokens.find(m.chat_id); it != tokens->tokens.end()) token = it->second;
    }
    auto targets = connector->session_targets();
    auto guard = co_await targets->lock.write();
    targets->targets.insert_or_assign(std::move(id), wechat::SessionTarget{m.chat_id, token});
  };
  route.download = [state](im::shared::ImInboundMessage m) {
    return download_wechat_attachments(state, m.message_id, m.files);
  };
  return route;
}

// The stream's next message without the context token it recorded.
async::Task<std::optional<im::shared::ImInboundMessage>> next_wechat_message(
    std::shared_ptr<wechat::WechatInboundStream> stream) {
  auto record = co_await stream->next();
  if (!record) co_return std::nullopt;
  co_return std::move(record->message);
}

async::Task<ApiResult<void>> start_locked(std::shared_ptr<WebApiState> state) {
  auto context = im_channels_context(*state);
  if (!context) co_return tl::unexpected(context.error());
  auto& slots = wechat_channel_slots(*state);

  auto read = [dir = context->channels_dir, key = context->master_key] {
    return im::shared::with_channel_secret(im::wechat::load_wechat_stored_config(dir), key.get());
  };
  auto stored = co_await async::run_blocking(std::move(read));
  if (auto settled = co_await settle_unstartable(state, *context, kSite, failure_text(stored),
                                                 stored && stored->config.enabled))
    co_return std::move(*settled);

  co_await stop_locked(state);
  const auto& bot = stored->config.bot;
  const std::uint64_t generation =
      co_await begin_channel_connecting(state, *context, kSite, slots.generation, bot.ilink_bot_id);

  auto reporter = generation_reporter(state, slots.generation, *context,
                                      connector::im::wechat::kWechatPlatform, generation);
  auto resolve_app_id = [home = core(*state).boot.data_home] {
    return wechat::resolve_ilink_app_id(wechat::wechat_override_path(home));
  };
  auto resolved_app_id = co_await async::run_blocking(std::move(resolve_app_id));
  const std::string app_id = resolved_app_id.value_or(std::string(wechat::default_ilink_app_id));
  net::HttpClient client(wechat::wechat_registration_user_agent(net::HttpClientOptions{}));
  wechat::WechatConnectorSettings settings{
      stored->secret,
      bot.ilink_bot_id,
      bot.ilink_user_id,
      bot.effective_base_url,
      app_id,
      kWechatClientVersion,
      im::shared::im_platform_dir(context->channels_dir, connector::im::wechat::kWechatPlatform) /
          wechat::kWechatPollStateFile};
  auto connector =
      std::make_shared<wechat::WechatConnector>(std::move(settings), std::move(client), reporter);
  CancelToken cancel;
  auto launched = co_await connector->launch(cancel.child());
  if (!launched) co_return tl::unexpected(ApiError::unprocessable(launched.error().display()));

  auto [forward_tx, forward_rx] = async::make_unbounded_channel<HostEvent>();
  auto executor = co_await boost::asio::this_coro::executor;
  ChannelWorker worker;
  worker.connector = connector;
  worker.cancel = cancel;
  worker.forwarding =
      async::spawn(executor, forward_wechat_pending_replies(std::move(forward_rx), connector));
  ChannelInboundContext inbound{wechat_route(state, connector), bot.ilink_bot_id, state, connector,
                                std::move(forward_tx)};
  auto stream = std::make_shared<wechat::WechatInboundStream>(std::move(*launched));
  worker.inbound = async::spawn(
      executor,
      run_channel_inbound_loop(
          std::move(inbound),
          im::shared::im_sessions_path(context->channels_dir, connector::im::wechat::kWechatPlatform),
          cancel.child(), [stream] { return next_wechat_message(stream); }, kTarget));
  co_await install_channel_worker(state, slots, connector::im::wechat::kWechatPlatform, std::move(worker));
  co_return ApiResult<void>{};
}

}  // namespace

WechatChannelSlots& wechat_channel_slots(const WebApiState& state) {
  return feature_slice<WechatChannelSlots>(state);
}

Result<im::shared::ChannelStatusView> complete_wechat_registration(const ImChannelsContext& context,
                                                                   std::string bot_token,
                                                                   std::string ilink_bot_id,
                                                                   std::string ilink_user_id,
                                                                   std::string effective_base_url) {
  auto token = require_non_empty_field(bot_token, "bot_token");
  if (!token) return fail(token.error());
  auto bot_id = require_non_empty_field(ilink_bot_id, "ilink_bot_id");
  if (!bot_id) return fail(bot_id.error());
  auto user_id = require_non_empty_field(ilink_user_id, "ilink_user_id");
  if (!user_id) return fail(user_id.error());
  auto base = require_non_empty_field(effective_base_url, "effective_base_url");
  if (!base) return fail(base.error());
  // Without the master key the token would lie in the clear: refused, nothing written.
  auto protected_token = im::shared::protect_channel_secret(context.master_key.get(), *token);
  if (!protected_token) return fail(protected_token.error());
  const std::string now = format_rfc3339(std::chrono::system_clock::now());
  auto existing = im::wechat::load_wechat_stored_config(context.channels_dir);
  if (!existing) return fail(existing.error());
  im::wechat::WechatStoredConfig config;
  config.credentials.bot_token_encrypted = protected_token->first;
  config.credentials.bot_token_storage = protected_token->second;
  config.bot = {*bot_id, *user_id, *base};
  config.metadata.created_at = *existing ? (*existing)->metadata.created_at : now;
  config.metadata.updated_at = now;
  Status saved = im::wechat::save_wechat_stored_config(context.channels_dir, config);
  if (!saved) return fail(saved.error());
  return im::shared::build_channel_status(
      im::shared::ChannelsRoot{context.channels_dir, context.master_key.get()},
      connector::im::wechat::kWechatPlatform, ChannelState::Disconnected, std::nullopt);
}

async::Task<ApiResult<void>> start_wechat_channel(std::shared_ptr<WebApiState> state) {
  co_return co_await start_locked(state);
}

async::Task<void> stop_wechat_channel(std::shared_ptr<WebApiState> state) { co_await stop_locked(state); }

async::Task<DownloadedAttachments> download_wechat_attachments(std::shared_ptr<WebApiState> state,
                                                               std::string message_id,
                                                               std::vector<im::shared::ImInboundFile> files) {
  auto fetch = [folder = core(*state).boot.data_home / "tmp" / "wechat_downloads"](
                   std::string reference, std::string extension) -> async::Task<Result<StoredAttachment>> {
    auto file = co_await wechat::download_wechat_media(folder, std::move(reference), std::move(extension));
    if (!file) co_return fail(file.error());
    co_return StoredAttachment{file->path, file->size, file->mime_type};
  };
  co_return co_await download_channel_attachments(std::move(message_id), std::move(files), "wechat",
                                                  std::move(fetch));
}

async::Task<void> forward_wechat_pending_replies(async::Receiver<HostEvent> events,
                                                 std::shared_ptr<wechat::WechatConnector> connector) {
  auto reaches = [connector](std::string id) -> async::Task<bool> {
    auto targets = connector->session_targets();
    auto guard = co_await targets->lock.read();
    co_return targets->targets.contains(id);
  };
  co_await forward_pending_prompts(std::move(events), connector, std::move(reaches), "WeChat");
}

}  // namespace tarvo::web_api
