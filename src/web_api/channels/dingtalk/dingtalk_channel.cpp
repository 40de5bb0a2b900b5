/*
 * Runs the DingTalk stream channel and sends its greeting. A start loads the configuration with
 * its secret, stops the previous run, opens the connector's stream and sets two loops around it:
 * the inbound loop takes messages from the stream, and the forwarding loop carries run events
 * through the reply manager back to the chat. The running record in DingtalkChannelState, guarded
 * by its mutex, holds what a stop needs to end all of that, and the generation counter tells one
 * run's state reports from the next's. The greeting stands apart, with its own reply manager and
 * no stream.
 */
#include "web_api/channels/dingtalk/dingtalk_channel.h"

#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/async/channel.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "connector/im/dingtalk/connector.h"
#include "connector/im/dingtalk/platform_id.h"
#include "connector/im/dingtalk/reply_manager.h"
#include "connector/im/dingtalk/stored_config.h"
#include "connector/im/dingtalk/token.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/delivery_ledger.h"
#include "connector/im/shared/session_router.h"
#include "logging/logging.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/agent_runtimes/channel_subscribers.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/channel_worker.h"
#include "web_api/channels/dingtalk/dingtalk_download.h"
#include "web_api/channels/dingtalk/dingtalk_forwarding.h"
#include "web_api/channels/dingtalk/dingtalk_inbound.h"
#include "web_api/channels/dingtalk/dingtalk_reply_state.h"
#include "web_api/channels/dingtalk/dingtalk_turn.h"
#include "web_api/channels/im_turns.h"
#include "web_api/channels/running_worker.h"
#include "web_api/web_api_state.h"

namespace tarvo::web_api {

namespace im = connector::im;
namespace dingtalk = connector::im::dingtalk;

namespace {

constexpr const char* kTarget = "app_lib::web_api::channels::dingtalk";
constexpr auto kDingtalk = connector::im::dingtalk::kDingtalkPlatform;
constexpr const char* kNotConfiguredZh = "钉钉频道尚未配置";
// Goes to settle_unstartable, begin_channel_connecting and publish_start_state alike, so a start
// names the same platform, log target and label at each step.
constexpr ChannelStartSite kSite{kDingtalk, kTarget, "DingTalk", true};

// Pairs the stored configuration with its secret, which with_channel_secret works out with the
// master key. It reads from disk, so the coroutines here call it through run_blocking and not on
// their own executor.
Result<im::shared::ConfiguredChannel<im::dingtalk::DingtalkStoredConfig>> load_resolved(
    const ImChannelsContext& context) {
  return im::shared::with_channel_secret(im::dingtalk::load_dingtalk_stored_config(context.channels_dir),
                                         context.master_key.get());
}

// A prompt's plain-text way to the chat, through the channel's connector while it runs.
async::Task<bool> send_dingtalk_text(std::weak_ptr<dingtalk::DingtalkConnector> weak, std::string session_id,
                                     std::string text) {
  // The lock also keeps the connector alive across the send below, even if a stop drops the
  // running record meanwhile. A connector that is already gone gives false, the same answer as a
  // failed send.
  auto connector = weak.lock();
  if (!connector) co_return false;
  runtime::events::ImReplyTarget target{std::move(session_id), ""};
  im::shared::OutboundMessage message = im::shared::outbound::Text{std::move(text)};
  auto sent = co_await connector->send(std::move(target), std::move(message));
  co_return static_cast<bool>(sent);
}

// A card's delivery record on the items its session's turn answers (pending.json), before the card road
// goes on; with the item the card is for when the turn answers several (its finish's text is that item's
// answer, the others are answered by it).
async::Task<void> note_dingtalk_delivery(std::weak_ptr<WebApiState> weak, std::string session_id,
                                        im::shared::DeliveryRecord record) {
  // Key and value are both built from the record here, so nothing of it has to outlive this call;
  // the weak state is passed on as it is, and a waiting note does not keep the server state alive.
  std::string key = im::shared::delivery_note_key(record.kind);
  nlohmann::json value = im::shared::delivery_json(record);
  co_await note_in_flight_im_leftover(std::move(weak), std::move(session_id), std::move(key), std::move(value));
}

async::Task<void> end_run(DingtalkRunning run) {
  // The cancel comes first so that the connector and the inbound loop, which were given the same
  // token, can wind down on their own; the aborts then end what still waits. The manager is
  // cleared last, after forwarding was aborted, because a forwarded event works on the cards in
  // it.
  run.cancel.cancel();
  (void)co_await run.connector->stop();
  run.inbound.abort();
  run.forwarding.abort();
  run.reports.abort();
  co_await im::dingtalk::clear_reply_manager(run.reply_manager);
}

// An absent text and one of blanks both become "", so a single empty() check covers the two cases.
std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(unicode::trim(*text)) : std::string();
}

}  // namespace

// Start and stop meet in this slice: the generation, the mutex and the running record are the same
// objects for both. The reference is good only while the state lives, which is why the coroutines
// hold the state by shared_ptr.
DingtalkChannelState& dingtalk_channel_state(const WebApiState& state) {
  return feature_slice<DingtalkChannelState>(state);
}

Result<std::string> resolve_dingtalk_credentials(const ImChannelsContext& context) {
  auto resolved = load_resolved(context);
  if (!resolved) return fail(resolved.error());
  return std::move(resolved->secret);
}

async::Task<void> stop_dingtalk_channel(std::shared_ptr<WebApiState> state) {
  auto& channel = dingtalk_channel_state(*state);
  // The record is taken out under its mutex but ended further down, after the shared connector and
  // reply manager slots are emptied. A turn that looks for the channel meanwhile finds nothing
  // there, and not a connector that is just stopping.
  std::optional<DingtalkRunning> running =
      co_await take_running_worker(*channel.generation, channel.running_mutex, channel.running);
  (void)co_await swap_running_connector(state, kDingtalk, nullptr);
  (void)co_await swap_dingtalk_reply_manager(state, nullptr);
  if (running) co_await end_run(std::move(*running));
  // These two clean-ups run even when no run was found, so a start, which calls this first, begins
  // with no event routes and no streamed sessions left from before.
  if (auto routes = agent_slots(*state).channel_subscribers.at(kDingtalk)) routes->clear();
  if (auto streamed = channel_slots(*state).suppression.at(kDingtalk)) {
    std::lock_guard lock(streamed->mutex);
    streamed->sessions.clear();
  }
}

async::Task<ApiResult<void>> start_dingtalk_channel(std::shared_ptr<WebApiState> state) {
  auto context = im_channels_context(*state);
  if (!context) co_return tl::unexpected(context.error());
  auto& channel = dingtalk_channel_state(*state);

  // The lambda holds its own copy of the context, since run_blocking runs it away from this
  // coroutine.
  auto resolve = [ctx = *context] { return load_resolved(ctx); };
  auto resolved = co_await async::run_blocking(std::move(resolve));
  // The enabled flag passed here is false for a failed load as well as for a disabled channel. An
  // answer from this step ends the start; the lines below read resolved without another check, so
  // they depend on a failed load being settled here.
  if (auto settled = co_await settle_unstartable(state, *context, kSite, failure_text(resolved),
                                                 resolved && resolved->config.enabled))
    co_return std::move(*settled);

  co_await stop_dingtalk_channel(state);
  const std::string app_key = resolved->config.credentials.app_key;
  const std::string app_secret = resolved->secret;
  const std::string robot_code = resolved->config.bot.robot_code;
  // The number returned here marks this run's reports. A later start or stop moves the shared
  // counter on, and a report that still carries the older number is then dropped.
  const std::uint64_t generation =
      co_await begin_channel_connecting(state, *context, kSite, channel.generation, robot_code);

  auto executor = co_await boost::asio::this_coro::executor;
  auto [reporter, reports_task] =
      co_await start_queued_channel_reports(state, *context, kDingtalk, channel.generation, generation);

  auto manager = im::dingtalk::new_reply_manager();
  im::dingtalk::DingtalkCredentials credentials{app_key, app_secret, robot_code};
  co_await im::dingtalk::set_reply_credentials(manager, std::move(credentials));
  auto downloads = make_dingtalk_download_context(app_key, app_secret,
                                                  core(*state).boot.data_home / "tmp" / "dingtalk_downloads",
                                                  dingtalk::dingtalk_api_base_url());
  // Replaces the slot the context made for itself, so downloads and card replies look for their
  // token override in one place. It has to happen before the inbound loop gets the context, which
  // is shared and not changed after that.
  downloads->token = manager->token_override;
  auto connector = std::make_shared<dingtalk::DingtalkConnector>(app_key, app_secret, robot_code, manager,
                                                                 std::move(reporter));
  // The connector was just given the manager, so a strong pointer back would let the two keep each
  // other alive. The weak one makes a prompt sent after the connector is gone answer false. The
  // delivery callback below holds the server state weakly for a like reason: a manager must not
  // prolong its life.
  manager->send_text = [weak = std::weak_ptr<dingtalk::DingtalkConnector>(connector)](std::string session_id,
                                                                                      std::string text) {
    return send_dingtalk_text(weak, std::move(session_id), std::move(text));
  };
  manager->note_delivery = [weak = std::weak_ptr<WebApiState>(state)](std::string session_id,
                                                                      im::shared::DeliveryRecord record) {
    return note_dingtalk_delivery(weak, std::move(session_id), std::move(record));
  };

  CancelToken cancel;
  im::shared::ConnectorStartContext start_context;
  start_context.cancel = cancel;
  auto stream = co_await connector->start(std::move(start_context));
  // Nothing is installed yet at this point: connector and manager are still locals, so cancelling
  // and aborting the reports is all the undoing needed. The reports are aborted before ConfigError
  // is published, so that a queued one does not replace it. The published state and the returned
  // error carry the same text.
  if (!stream) {
    cancel.cancel();
    reports_task.abort();
    co_await publish_start_state(state, *context, kSite, im::shared::ChannelState::ConfigError,
                                 stream.error().display());
    co_return tl::unexpected(unprocessable_error(stream.error().display()));
  }
  // The reply manager and its forwarding are in place before the connector is the running one: installing
  // the connector sends the messages waiting on file to their turns at once, and a turn that found the
  // connector without its manager would begin without its card.
  (void)co_await swap_dingtalk_reply_manager(state, manager);
  // The receiver goes to the forwarding loop and the sender to two holders: the subscriber table
  // gets a copy, the inbound loop the original. The copy must be made first, because the sender is
  // moved into the inbound inputs further down.
  auto [events_tx, events_rx] = async::make_unbounded_channel<HostEvent>();
  auto forwarding = async::spawn(executor, forward_dingtalk_replies(std::move(events_rx), manager,
                                                                    reply_suppression_set(state, kDingtalk)));
  if (auto routes = agent_slots(*state).channel_subscribers.at(kDingtalk))
    routes->set_channel_sender(events_tx);
  {
    // The slot takes the general ImConnector, so a second pointer of that type is made and moved
    // in; the connector variable itself is still needed for the inbound loop and the running
    // record.
    std::shared_ptr<im::shared::ImConnector> running = connector;
    (void)co_await swap_running_connector(state, kDingtalk, std::move(running));
  }

  DingtalkInboundInputs inbound;
  inbound.sessions_path = im::shared::im_sessions_path(context->channels_dir, kDingtalk);
  inbound.app_key = app_key;
  inbound.app_secret = app_secret;
  inbound.robot_code = robot_code;
  inbound.state = state;
  inbound.stream = std::make_shared<im::shared::ImInboundStream>(std::move(*stream));
  inbound.cancel = cancel;
  // Each start sees afresh: a message a stop cut off before it was on file comes again and must run; one
  // that was on file is recognised by the queue.
  inbound.dedup = std::make_shared<im::shared::InboundDedup>();
  inbound.connector = connector;
  inbound.reply_manager = manager;
  inbound.run_events = std::move(events_tx);
  inbound.downloads = std::move(downloads);
  auto inbound_task = async::spawn(executor, run_dingtalk_inbound_loop(std::move(inbound)));

  std::optional<DingtalkRunning> displaced;
  {
    auto guard = co_await channel.running_mutex.lock();
    // Only the exchange happens under the mutex; the displaced run is ended after the guard is
    // released, since end_run waits for a connector to stop. A moved-from optional still counts as
    // filled, so the assignment after it is what replaces the old run.
    displaced = std::move(channel.running);
    // The values go in by position, and the last three are all task handles: a swapped order would
    // still compile, so keep it in step with the struct.
    channel.running = DingtalkRunning{
        connector, manager, cancel, std::move(inbound_task), std::move(forwarding), std::move(reports_task)};
  }
  // A run that slipped in meanwhile is ended, so one message is never answered by two streams.
  if (displaced) co_await end_run(std::move(*displaced));
  co_return ApiResult<void>{};
}

async::Task<ApiResult<nlohmann::json>> send_dingtalk_greeting(std::shared_ptr<WebApiState> state) {
  auto context = im_channels_context(*state);
  if (!context) co_return tl::unexpected(context.error());
  auto load = [dir = context->channels_dir] { return im::dingtalk::load_dingtalk_stored_config(dir); };
  auto load_first = load;
  auto first = co_await async::run_blocking(std::move(load_first));
  if (!first) co_return tl::unexpected(unprocessable_error(first.error().message()));
  if (!*first) co_return tl::unexpected(unprocessable_error(kNotConfiguredZh));
  // This first read only settles whether the bot has to be bound again, and it does so before the
  // enabled check: a disabled channel without a user id answers rebindRequired, not the 422 for
  // being disabled.
  if (!(*first)->registration.corp_id || !(*first)->registration.user_id)
    co_return nlohmann::json{{"status", "rebindRequired"}};

  auto load_again = load;
  auto again = co_await async::run_blocking(std::move(load_again));
  if (!again) co_return tl::unexpected(unprocessable_error(again.error().message()));
  if (!*again) co_return tl::unexpected(unprocessable_error(kNotConfiguredZh));
  const im::dingtalk::DingtalkStoredConfig& config = **again;
  if (!config.enabled) co_return tl::unexpected(unprocessable_error("钉钉频道已停用，请先启用后再发送问候"));
  // The checks above and below use the second read, whose values are the ones sent. A user id of
  // two blanks passes the earlier test for presence but is trimmed to "" here and gives a 422. An
  // id that vanished between the reads ends the same way, so the user id can be dereferenced
  // further down.
  if (trimmed(config.registration.corp_id).empty())
    co_return tl::unexpected(unprocessable_error("当前钉钉机器人缺少企业身份，请重新绑定"));
  if (trimmed(config.registration.user_id).empty())
    co_return tl::unexpected(unprocessable_error("当前钉钉机器人缺少接收人身份，请重新绑定"));

  // A manager of its own: the greeting never touches a running channel's cards.
  auto manager = im::dingtalk::new_reply_manager();
  const std::string session_id = kDingtalkGreetingSessionPrefix + config.bot.robot_code;
  auto resolve = [ctx = *context] { return resolve_dingtalk_credentials(ctx); };
  auto secret = co_await async::run_blocking(std::move(resolve));
  if (!secret) co_return tl::unexpected(unprocessable_error(secret.error().message()));
  im::dingtalk::DingtalkReplyContext reply;
  reply.target = im::dingtalk::DingtalkCardTarget{im::dingtalk::DingtalkCardTarget::Kind::Private,
                                                  *config.registration.user_id};
  reply.client_id = config.credentials.app_key;
  reply.client_secret = std::move(*secret);
  reply.robot_code = config.bot.robot_code;
  // The card task below gets only the manager, the session id and the text. Recipient, credentials
  // and robot code reach it through this registration, so it must come first and under the same
  // session id.
  co_await im::dingtalk::register_reply_context(manager, session_id, std::move(reply));
  // "sent" only once DingTalk took the card: a refused token or card is the route's failure.
  const bool delivered =
      co_await im::dingtalk::send_feedback_card_task(manager, session_id, kDingtalkGreetingText);
  if (!delivered) co_return tl::unexpected(unprocessable_error(kDingtalkGreetingFailedText));
  co_return nlohmann::json{{"status", "sent"}};
}

}  // namespace tarvo::web_api
