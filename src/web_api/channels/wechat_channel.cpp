#include "web_api/channels/wechat_channel.h"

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
#include "logging.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/inbound_helpers.h"

namespace tarvo::web_api {
namespace {

namespace im = connector::im;
namespace wechat = connector::im::wechat;
using im::ChannelState;
using runtime::ImPlatform;
using runtime::ImReplyTarget;

constexpr const char* kTarget = "app_lib::web_api::channels::wechat";
constexpr std::size_t kWechatIndex = static_cast<std::size_t>(ImPlatform::Wechat);

ChannelSubscribers& wechat_subscribers(const WebApiState& state) {
  return *agent_slots(state).channel_subscribers.at(kWechatIndex);
}

im::ChannelsRoot channels_root(const ImChannelsContext& context) {
  return im::ChannelsRoot{context.channels_dir, context.master_key.get()};
}

void set_runtime_state(ChannelRuntimeState& runtime, ChannelState state,
                       const std::optional<std::string>& error) {
  std::lock_guard lock(runtime.mutex);
  runtime.state = state;
  runtime.last_error = error;
}

void publish_with(const HostEventSender& events, ChannelRuntimeState& runtime,
                  const ImChannelsContext& context, ChannelState state, std::optional<std::string> error) {
  set_runtime_state(runtime, state, error);
  auto view = im::build_channel_status(channels_root(context), ImPlatform::Wechat, state, std::move(error));
  if (!view) return;  // the runtime state is set; the view shows at the next publish
  events.emit("channel:platform-state", nlohmann::json{{"state", im::serialize_channel_status(*view)}});
}

std::shared_ptr<storage::file_store::FileStore> active_store(const WebApiState& state) {
  std::shared_ptr<storage::file_store::FileStore> store;
  if (core(state).user_storage) store = core(state).user_storage->file_store();
  if (!store) store = core(state).boot.root_store;
  return store;
}

struct StartedConfig {
  im::WechatStoredConfig config;
  std::string token;
};

// Stop of the running channel; the caller holds the lifecycle lock.
async::Task<void> stop_locked(std::shared_ptr<WebApiState> state) {
  auto& slots = wechat_channel_slots(*state);
  slots.generation->fetch_add(1);
  std::optional<WechatChannelWorker> worker;
  {
    auto guard = co_await slots.worker_mutex.lock();
    worker = std::exchange(slots.worker, std::nullopt);
  }
  if (worker) {
    worker->cancel.cancel();
    (void)co_await worker->connector->stop();
    worker->inbound.abort();
    worker->forwarding.abort();
    auto running = co_await swap_running_connector(state, ImPlatform::Wechat, nullptr);
    if (running && running != worker->connector)  // another platform's start never shares this slot
      (void)co_await swap_running_connector(state, ImPlatform::Wechat, std::move(running));
  }
  wechat_subscribers(*state).clear();
}

struct InboundInputs {
  std::filesystem::path router_path;
  std::string bot_id;
  std::shared_ptr<WebApiState> state;
  std::shared_ptr<wechat::WechatInboundStream> stream;
  CancelToken cancel;
  std::shared_ptr<wechat::WechatConnector> connector;
  async::Sender<HostEvent> forward;
};

// The conversation of the chat: found in the router, or created, recorded and saved.
async::Task<Result<std::string>> resolve_conversation(std::shared_ptr<WebApiState> state,
                                                      im::SessionsState& router, im::ImInboundMessage message,
                                                      std::string bot_id) {
  auto store = active_store(*state);
  if (!store) co_return fail("conversation store unavailable");
  const std::string key = im::im_session_key(message.one_to_one, bot_id, message.chat_id);
  if (auto it = router.sessions.find(key); it != router.sessions.end()) {
    const std::string id = it->second;
    auto ensure = [store, id, label = message.sender_name] {
      return store->ensure_labeled_conversation(id, label, "wechat");
    };
    (void)co_await async::run_blocking(std::move(ensure));  // an existing chat goes on regardless
    co_return id;
  }
  const std::string id = new_uuid_v4_text();
  const std::string label = message.one_to_one ? message.sender_name : "微信群 " + message.sender_name;
  auto ensure = [store, id, label] { return store->ensure_labeled_conversation(id, label, "wechat"); };
  Status ensured = co_await async::run_blocking(std::move(ensure));
  if (!ensured) co_return fail(ensured.error());
  router.insert(key, id);
  auto save = [snapshot = router] { return im::save_sessions_state(snapshot); };
  Status saved = co_await async::run_blocking(std::move(save));
  if (!saved) co_return fail(saved.error());
  co_return id;
}

async::Task<void> handle_one(InboundInputs& in, im::SessionsState& router,
                             wechat::WechatInboundMessage record) {
  const im::ImInboundMessage message = record.message;
  auto conversation = co_await resolve_conversation(in.state, router, message, in.bot_id);
  if (!conversation) {
    TLOG_WARN(kTarget, "[web-api] failed to resolve WeChat session: {}", conversation.error().full_text());
    co_return;
  }
  const std::string id = *conversation;

  std::optional<std::string> token;
  {
    auto tokens = in.connector->context_tokens();
    auto guard = co_await tokens->lock.read();
    if (auto it = tokens->tokens.find(message.chat_id); it != tokens->tokens.end()) token = it->second;
  }
  {
    auto targets = in.connector->session_targets();
    auto guard = co_await targets->lock.write();
    targets->targets.insert_or_assign(id, wechat::SessionTarget{message.chat_id, token});
  }
  wechat_subscribers(*in.state).set(id, in.forward);
  upsert_channel_conversation(*channel_slots(*in.state).conversations.at(kWechatIndex), ImPlatform::Wechat,
                              id, message.one_to_one, message.chat_id, message.sender_name, in.bot_id,
                              "微信群");
  emit_channel_message_event(*in.state, "wechat", id, message.sender_name, message.text);

  DownloadedAttachments downloads;
  if (!message.files.empty())
    downloads = co_await download_wechat_attachments(in.state, message.message_id, message.files);
  std::shared_ptr<im::ImConnector> connector = in.connector;
  if (!message.files.empty() && downloads.saved.empty() && unicode::trim(message.text).empty()) {
    im::OutboundMessage reply = im::outbound::Text{kAttachmentsAllFailedReply};
    ImReplyTarget target{id, message.chat_id};  // named: g++ 12 frees temporaries of a co_await too early
    (void)co_await connector->send(std::move(target), std::move(reply));
    co_return;
  }
  std::optional<std::string> group_sender;  // every WeChat bot chat is one-to-one
  if (!message.one_to_one) group_sender = message.sender_id;
  if (co_await resolve_pending_from_im_reply(in.state, connector, id, message.chat_id, message.text,
                                             std::move(group_sender)))
    co_return;

  ImInboundTurn turn;
  turn.session_id = id;
  turn.external_conversation_key = message.chat_id;
  turn.sender_label = message.sender_name;
  turn.sender_id = message.sender_id;
  turn.turn_text = im::compose_im_turn_text(message.one_to_one, message.sender_name, message.text,
                                            downloads.saved, downloads.failed);
  turn.attachments = std::move(downloads.saved);
  turn.state = in.state;
  turn.connector = connector;
  turn.platform = ImPlatform::Wechat;
  auto executor = co_await boost::asio::this_coro::executor;
  (void)async::spawn(executor, queue_im_message(std::move(turn)));  // the next message need not wait
}

async::Task<void> handle_wechat_inbound(InboundInputs in) {
  auto store = active_store(*in.state);
  auto load = [path = in.router_path, store] { return im::load_sessions_state(path, store.get()); };
  auto loaded = co_await async::run_blocking(std::move(load));
  if (!loaded) {
    TLOG_ERROR(kTarget, "[web-api] failed to load WeChat session router: {}", loaded.error().full_text());
    co_return;
  }
  im::SessionsState router = std::move(*loaded);
  for (;;) {
    auto record = co_await in.stream->next();
    if (!record || in.cancel.is_cancelled()) co_return;
    co_await handle_one(in, router, std::move(*record));
  }
}

async::Task<ApiResult<void>> start_locked(std::shared_ptr<WebApiState> state) {
  auto context = im_channels_context(*state);
  if (!context) co_return tl::unexpected(context.error());
  auto& slots = wechat_channel_slots(*state);

  auto read = [dir = context->channels_dir, key = context->master_key]() -> Result<StartedConfig> {
    auto loaded = im::load_wechat_stored_config(dir);
    if (!loaded) return fail(loaded.error());
    if (!*loaded) return fail(im::channel_not_configured_text(ImPlatform::Wechat));
    auto token =
        im::resolve_stored_secret((*loaded)->credentials.bot_token_encrypted,
                                  (*loaded)->credentials.bot_token_storage, key.get(), ImPlatform::Wechat);
    if (!token) return fail(token.error());
    return StartedConfig{std::move(**loaded), std::move(*token)};
  };
  auto stored = co_await async::run_blocking(std::move(read));
  if (!stored) {
    publish_wechat_channel_state(*state, *context, ChannelState::ConfigError, stored.error().message());
    co_return tl::unexpected(ApiError::unprocessable(stored.error().message()));
  }
  if (!stored->config.enabled) {
    publish_wechat_channel_state(*state, *context, ChannelState::Disconnected, std::nullopt);
    co_return ApiResult<void>{};
  }

  co_await stop_locked(state);
  const std::uint64_t generation = slots.generation->fetch_add(1) + 1;
  const auto& bot = stored->config.bot;
  std::optional<std::string> robot = bot.ilink_bot_id;
  Status hydrated = co_await hydrate_platform_conversations(state, ImPlatform::Wechat, std::move(robot));
  if (!hydrated)
    TLOG_WARN(kTarget, "[web-api] failed to hydrate WeChat conversations: {}", hydrated.error().full_text());
  publish_wechat_channel_state(*state, *context, ChannelState::Connecting, std::nullopt);

  // A report of an earlier start, or one after a stop, changes nothing.
  auto reporter = [counter = slots.generation, runtime = slots.runtime, ctx = *context,
                   events = core(*state).host_events,
                   generation](ChannelState s, std::optional<std::string> e) {
    if (counter->load() != generation) return;
    publish_with(events, *runtime, ctx, s, std::move(e));
  };
  auto resolve_app_id = [home = core(*state).boot.data_home] {
    return wechat::resolve_ilink_app_id(wechat::wechat_override_path(home));
  };
  auto resolved_app_id = co_await async::run_blocking(std::move(resolve_app_id));
  const std::string app_id = resolved_app_id.value_or(std::string(wechat::default_ilink_app_id));
  net::HttpClient client(wechat::wechat_registration_user_agent(net::HttpClientOptions{}));
  wechat::WechatConnectorSettings settings{stored->token,          bot.ilink_bot_id, bot.ilink_user_id,
                                           bot.effective_base_url, app_id,           kWechatClientVersion};
  auto connector =
      std::make_shared<wechat::WechatConnector>(std::move(settings), std::move(client), reporter);
  CancelToken cancel;
  auto launched = co_await connector->launch(cancel.child());
  if (!launched) co_return tl::unexpected(ApiError::unprocessable(launched.error().display()));

  auto [forward_tx, forward_rx] = async::make_unbounded_channel<HostEvent>();
  auto executor = co_await boost::asio::this_coro::executor;
  WechatChannelWorker worker;
  worker.connector = connector;
  worker.cancel = cancel;
  worker.forwarding =
      async::spawn(executor, forward_wechat_pending_replies(std::move(forward_rx), connector));
  InboundInputs inputs{im::im_sessions_path(context->channels_dir, ImPlatform::Wechat),
                       bot.ilink_bot_id,
                       state,
                       std::make_shared<wechat::WechatInboundStream>(std::move(*launched)),
                       cancel.child(),
                       connector,
                       std::move(forward_tx)};
  worker.inbound = async::spawn(executor, handle_wechat_inbound(std::move(inputs)));
  (void)co_await swap_running_connector(state, ImPlatform::Wechat, connector);
  {
    auto guard = co_await slots.worker_mutex.lock();
    slots.worker = std::move(worker);
  }
  co_return ApiResult<void>{};
}

std::optional<std::string> string_member(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

WechatChannelSlots& wechat_channel_slots(const WebApiState& state) {
  return feature_slice<WechatChannelSlots>(state);
}

std::pair<ChannelState, std::optional<std::string>> wechat_runtime_snapshot(const WebApiState& state) {
  auto& runtime = *wechat_channel_slots(state).runtime;
  std::lock_guard lock(runtime.mutex);
  return {runtime.state, runtime.last_error};
}

Result<im::ChannelStatusView> complete_wechat_registration(const ImChannelsContext& context,
                                                           std::string bot_token, std::string ilink_bot_id,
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
  auto protected_token = im::protect_channel_secret(context.master_key.get(), *token);
  if (!protected_token) return fail(protected_token.error());
  const std::string now = format_rfc3339(std::chrono::system_clock::now());
  auto existing = im::load_wechat_stored_config(context.channels_dir);
  if (!existing) return fail(existing.error());
  im::WechatStoredConfig config;
  config.credentials.bot_token_encrypted = protected_token->first;
  config.credentials.bot_token_storage = protected_token->second;
  config.bot = {*bot_id, *user_id, *base};
  config.metadata.created_at = *existing ? (*existing)->metadata.created_at : now;
  config.metadata.updated_at = now;
  Status saved = im::save_wechat_stored_config(context.channels_dir, config);
  if (!saved) return fail(saved.error());
  return im::build_channel_status(channels_root(context), ImPlatform::Wechat, ChannelState::Disconnected,
                                  std::nullopt);
}

async::Task<ApiResult<void>> start_wechat_channel(std::shared_ptr<WebApiState> state) {
  auto guard = co_await wechat_channel_slots(*state).lifecycle.lock();
  co_return co_await start_locked(state);
}

async::Task<void> stop_wechat_channel(std::shared_ptr<WebApiState> state) {
  auto guard = co_await wechat_channel_slots(*state).lifecycle.lock();
  co_await stop_locked(state);
}

async::Task<void> restore_wechat_channel(std::shared_ptr<WebApiState> state) {
  auto context = im_channels_context(*state);
  if (!context) co_return;
  auto read = [dir = context->channels_dir] { return im::load_wechat_stored_config(dir); };
  auto stored = co_await async::run_blocking(std::move(read));
  if (!stored) {
    publish_wechat_channel_state(*state, *context, ChannelState::ConfigError, stored.error().message());
    co_return;
  }
  if (!*stored) {
    publish_wechat_channel_state(*state, *context, ChannelState::Unconfigured, std::nullopt);
    co_return;
  }
  if (!(*stored)->enabled) {
    publish_wechat_channel_state(*state, *context, ChannelState::Disconnected, std::nullopt);
    co_return;
  }
  auto started = co_await start_wechat_channel(state);
  if (!started) TLOG_WARN(kTarget, "[web-api] failed to restore WeChat worker: {}", started.error().message);
}

void publish_wechat_channel_state(const WebApiState& state, const ImChannelsContext& context,
                                  ChannelState channel_state, std::optional<std::string> error) {
  publish_with(core(state).host_events, *wechat_channel_slots(state).runtime, context, channel_state,
               std::move(error));
}

ApiResult<im::ChannelStatusView> wechat_channel_status_response(const WebApiState& state,
                                                                const ImChannelsContext& context) {
  auto [channel_state, error] = wechat_runtime_snapshot(state);
  auto view = im::build_channel_status(channels_root(context), ImPlatform::Wechat, channel_state, error);
  if (!view) return tl::unexpected(ApiError::unprocessable(view.error().message()));
  return *view;
}

async::Task<DownloadedAttachments> download_wechat_attachments(std::shared_ptr<WebApiState> state,
                                                               std::string message_id,
                                                               std::vector<im::ImInboundFile> files) {
  const auto folder = core(*state).boot.data_home / "tmp" / "wechat_downloads";
  DownloadedAttachments out;
  for (auto& file : files) {
    auto stored = co_await wechat::download_wechat_media(folder, file.reference,
                                                         download_file_extension(file.file_name));
    if (!stored) {
      TLOG_WARN(kTarget, "[im/wechat] attachment download failed message_id={} file_name={} error={}",
                message_id, file.file_name, stored.error().full_text());
      out.failed.push_back(file.file_name);
      continue;
    }
    const std::string path = stored->path.string();
    out.saved.push_back(im::build_im_attachment(path, file.file_name, path, stored->size, file.is_file,
                                                download_file_extension(path), stored->mime_type));
  }
  co_return out;
}

async::Task<void> forward_wechat_pending_replies(async::Receiver<HostEvent> events,
                                                 std::shared_ptr<wechat::WechatConnector> connector) {
  while (auto event = co_await events.receive()) {
    if (!event->payload.is_object()) continue;
    auto conversation_id = string_member(event->payload, "conversationId");
    if (!conversation_id) continue;
    {
      auto targets = connector->session_targets();
      auto guard = co_await targets->lock.read();
      if (!targets->targets.contains(*conversation_id)) continue;
    }
    auto text = im::render_interaction_prompt_text(event->name, event->payload);
    if (!text) continue;
    im::OutboundMessage prompt = im::outbound::Text{std::move(*text)};
    ImReplyTarget target{*conversation_id, ""};
    auto sent = co_await connector->send(std::move(target), std::move(prompt));
    if (!sent)
      TLOG_WARN(kTarget, "[web-api] WeChat pending reply forwarding failed: {}", sent.error().display());
  }
}

}  // namespace tarvo::web_api
