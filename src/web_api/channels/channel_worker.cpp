/*
 * Carries a channel through start, reporting and stop, with a shared counter that separates the
 * current start from earlier ones. A start settles the stored configuration, counts its generation
 * in begin_channel_connecting, binds a reporter to that number and hands the running worker to
 * install_channel_worker. A stop moves the counter, which silences the old reporters, and takes
 * the worker down. States go out through publish_channel_state, either where the code runs or on
 * the blocking pool, while prompts for the chats are sent by a loop of their own.
 */
#include "web_api/channels/channel_worker.h"

#include <utility>

#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>

#include "common/async/channel.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "connector/im/shared/interaction_prompt.h"
#include "logging/logging.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/channels/channel_lifecycle.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/event_fields.h"
#include "web_api/channels/running_worker.h"

namespace tarvo::web_api {
namespace {

namespace im = connector::im;
// Used by the forwarding loop only; the start steps log under the target their site names.
constexpr const char* kTarget = "app_lib::web_api";

// One queued report, held between the connector's call and its turn to be published.
struct Report {
  im::shared::ChannelState state;
  std::optional<std::string> error;
};

// Waits with only a weak pointer, so an idle queue does not keep the state alive. The strong one
// lives for a single pass of the loop, and each publish is awaited before the next report is
// taken, which keeps the order.
async::Task<void> publish_reports(std::weak_ptr<WebApiState> weak, ImChannelsContext context,
                                  runtime::events::ImPlatform platform, async::Receiver<Report> reports) {
  while (auto report = co_await reports.receive()) {
    auto state = weak.lock();
    if (!state) co_return;
    co_await publish_channel_state_off_io(state, context, platform, report->state, std::move(report->error));
  }
}

}  // namespace

async::Task<void> publish_channel_state_off_io(std::shared_ptr<WebApiState> state, ImChannelsContext context,
                                               runtime::events::ImPlatform platform, im::shared::ChannelState to,
                                               std::optional<std::string> error) {
  // Captured by value, with a share in the state, because the work runs on another thread and must
  // own all it uses.
  auto work = [state, context, platform, to, error = std::move(error)] {
    publish_channel_state(*state, context, platform, to, error);
  };
  (void)co_await async::run_blocking(std::move(work));
}

async::Task<QueuedChannelReports> start_queued_channel_reports(
    std::shared_ptr<WebApiState> state, ImChannelsContext context, runtime::events::ImPlatform platform,
    std::shared_ptr<std::atomic<std::uint64_t>> counter, std::uint64_t generation) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [reports_tx, reports_rx] = async::make_unbounded_channel<Report>();
  QueuedChannelReports queued;
  queued.task =
      async::spawn(executor, publish_reports(state, std::move(context), platform, std::move(reports_rx)));
  // The reporter owns the sending end, so dropping its last copy ends the loop in publish_reports.
  // Calling it only queues: the config.json read happens later, off the caller's thread.
  queued.reporter = [counter = std::move(counter), generation, reports = std::move(reports_tx)](
                        im::shared::ChannelState reported, std::optional<std::string> error) mutable {
    // A reporter made for generation 3 goes quiet as soon as the counter reads 4, even if its
    // connector is still winding down.
    if (counter->load() != generation) return;
    (void)reports.try_send(Report{reported, std::move(error)});
  };
  co_return queued;
}

// Unlike the queued reporter, this one publishes at once on the thread that calls it, so the
// caller bears the cost of building the view.
ChannelStateReporter generation_reporter(std::weak_ptr<WebApiState> state,
                                         std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                         const ImChannelsContext& context, runtime::events::ImPlatform platform,
                                         std::uint64_t generation) {
  // Weak: the state holds the worker that holds this reporter.
  return [weak = std::move(state), counter = std::move(counter), context, platform, generation](
             im::shared::ChannelState channel_state, std::optional<std::string> error) {
    if (counter->load() != generation) return;  // an earlier start, or one stopped since
    if (auto live = weak.lock())
      publish_channel_state(*live, context, platform, channel_state, std::move(error));
  };
}

async::Task<void> publish_start_state(std::shared_ptr<WebApiState> state, ImChannelsContext context,
                                      ChannelStartSite site, im::shared::ChannelState to,
                                      std::optional<std::string> error) {
  if (site.publish_off_io)
    co_await publish_channel_state_off_io(std::move(state), std::move(context), site.platform, to,
                                          std::move(error));
  else
    publish_channel_state(*state, context, site.platform, to, std::move(error));
}

// The two layers of the result differ: an empty optional means go on and start the connector,
// while a filled one is the final answer, even when it is a success.
async::Task<std::optional<ApiResult<void>>> settle_unstartable(std::shared_ptr<WebApiState> state,
                                                               ImChannelsContext context,
                                                               ChannelStartSite site,
                                                               std::optional<std::string> read_error,
                                                               bool enabled) {
  // Looked at before `enabled`, which means nothing when the read failed.
  if (read_error) {
    // Passed as a copy, since the answer below still needs the text.
    co_await publish_start_state(state, context, site, im::shared::ChannelState::ConfigError, read_error);
    co_return tl::unexpected(unprocessable_error(std::move(*read_error)));
  }
  if (!enabled) {
    co_await publish_start_state(state, context, site, im::shared::ChannelState::Disconnected, std::nullopt);
    co_return ApiResult<void>{};
  }
  co_return std::nullopt;
}

async::Task<std::uint64_t> begin_channel_connecting(std::shared_ptr<WebApiState> state,
                                                    ImChannelsContext context, ChannelStartSite site,
                                                    std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                    std::optional<std::string> robot) {
  // fetch_add gives the old value, hence the + 1: a counter at 4 becomes 5 and this start is
  // generation 5. From here on reporters of earlier starts drop what they are given.
  const std::uint64_t generation = counter->fetch_add(1) + 1;
  if (Status hydrated = co_await hydrate_platform_conversations(state, site.platform, std::move(robot));
      !hydrated)
    TLOG_WARN(site.log_target, "[web-api] failed to hydrate {} conversations: {}", site.log_name,
              hydrated.error().full_text());
  // Comes after the chat list attempt has ended, whether or not that worked.
  co_await publish_start_state(state, std::move(context), site, im::shared::ChannelState::Connecting, std::nullopt);
  co_return generation;
}

async::Task<void> stop_channel_worker(std::shared_ptr<WebApiState> state, ChannelWorkerSlots& slots,
                                      runtime::events::ImPlatform platform) {
  // Moves the counter as well as emptying the slot, so reports the connector makes while it stops
  // are already stale.
  std::optional<ChannelWorker> worker =
      co_await take_running_worker(*slots.generation, slots.worker_mutex, slots.worker);
  if (worker) {
    // Out of the slot first: a turn that ends while the channel stops sees at once that its channel left it.
    auto running = co_await swap_running_connector(state, platform, nullptr);
    // The platform slot may hold a connector other than this worker's; emptying it must not cost
    // that one its place.
    if (running && running != worker->connector)  // not ours: put it back
      (void)co_await swap_running_connector(state, platform, std::move(running));
    worker->cancel.cancel();
    (void)co_await worker->connector->stop();
    // Both tasks are aborted only once stop() has finished, so until then they can still react to
    // the cancelled token.
    worker->inbound.abort();
    worker->forwarding.abort();
  }
  // Done even when no worker was running.
  agent_slots(*state).channel_subscribers.at(platform)->clear();
}

// Does not stop a worker that is already in the slot, so stop_channel_worker has to come first or
// the old one is overwritten while it runs.
async::Task<void> install_channel_worker(std::shared_ptr<WebApiState> state, ChannelWorkerSlots& slots,
                                         runtime::events::ImPlatform platform, ChannelWorker worker) {
  (void)co_await swap_running_connector(state, platform, worker.connector);
  // Locked for the assignment alone; the swap above is awaited without holding the mutex.
  auto guard = co_await slots.worker_mutex.lock();
  slots.worker = std::move(worker);
}

async::Task<void> forward_pending_prompts(async::Receiver<HostEvent> events,
                                          std::shared_ptr<im::shared::ImConnector> connector,
                                          std::function<async::Task<bool>(std::string)> reaches,
                                          std::string log_name) {
  while (auto event = co_await events.receive()) {
    // Events without an object payload or a conversation id belong to no chat and are passed over;
    // neither ends the loop.
    if (!event->payload.is_object()) continue;
    auto conversation_id = event_text_member(event->payload, "conversationId");
    if (!conversation_id) continue;
    if (!co_await reaches(*conversation_id)) continue;
    // An event that renders to no text is skipped, so the receiver may carry other kinds of event
    // too.
    auto text = im::shared::render_interaction_prompt_text(event->name, event->payload);
    if (!text) continue;
    im::shared::OutboundMessage prompt = im::shared::outbound::Text{std::move(*text)};
    runtime::events::ImReplyTarget target{*conversation_id, ""};
    auto sent = co_await connector->send(std::move(target), std::move(prompt));
    // A failed send loses that one prompt: it is logged, not retried, and the loop goes on.
    if (!sent)
      TLOG_WARN(kTarget, "[web-api] {} pending reply forwarding failed: {}", log_name,
                sent.error().display());
  }
}

}  // namespace tarvo::web_api
