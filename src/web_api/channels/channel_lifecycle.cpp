#include "web_api/channels/channel_lifecycle.h"

#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "connector/im/shared/config_store.h"
#include "connector/im/shared/im_connector.h"
#include "logging/logging.h"
#include "web_api/account/account_routes.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/channel_stored_config.h"

namespace tarvo::web_api {
namespace {

constexpr const char* kTarget = "app_lib::web_api::channels";

}  // namespace

ChannelRuntimeState ChannelRuntimeCell::snapshot() const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return {};
  return state_;
}

void ChannelRuntimeCell::set(ChannelRuntimeState state) {
  std::lock_guard lock(mutex_);
  if (!poisoned_) state_ = std::move(state);
}

void ChannelRuntimeCell::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

ChannelLifecycleSlots& channel_lifecycle_slots(const WebApiState& state) {
  return feature_slice<ChannelLifecycleSlots>(state);
}

const ChannelLifecycle& channel_lifecycle(const WebApiState& state, runtime::events::ImPlatform platform) {
  return channel_lifecycle_slots(state).ops.at(platform);
}

async::AsyncMutex& channel_lifecycle_lock(const WebApiState& state, runtime::events::ImPlatform platform) {
  return channel_lifecycle_slots(state).lifecycle_locks.at(platform);
}

async::AsyncMutex& channel_config_lock(const WebApiState& state, runtime::events::ImPlatform platform) {
  return channel_lifecycle_slots(state).config_locks.at(platform);
}

ChannelRuntimeState channel_runtime_snapshot(const WebApiState& state, runtime::events::ImPlatform platform) {
  return channel_lifecycle_slots(state).runtime.at(platform).snapshot();
}

connector::im::shared::ChannelsRoot channels_root(const ImChannelsContext& context) {
  return connector::im::shared::ChannelsRoot{context.channels_dir, context.master_key.get()};
}

void publish_channel_state(const WebApiState& state, const ImChannelsContext& context,
                           runtime::events::ImPlatform platform,
                           connector::im::shared::ChannelState connection,
                           std::optional<std::string> last_error) {
  ChannelLifecycleSlots& slots = channel_lifecycle_slots(state);
  std::lock_guard lock(slots.publish_mutex);
  slots.runtime.at(platform).set(ChannelRuntimeState{connection, last_error});
  auto view = connector::im::shared::build_channel_status(channels_root(context), platform, connection, last_error);
  if (!view) {
    // A record that cannot be read still has a state to show: the page learns of the failure.
    TLOG_WARN(kTarget, "[web-api] {} channel view not built: {}",
              connector::im::shared::im_platform_display_name(platform), view.error().full_text());
    connector::im::shared::ChannelStatusView bare;
    bare.platform = platform;
    bare.connection = connection;
    bare.last_error = std::move(last_error);
    view = std::move(bare);
  }
  view->answers_waiting = im_answers_waiting(state, platform);
  nlohmann::json payload = nlohmann::json::object();
  payload["state"] = connector::im::shared::serialize_channel_status(*view);
  core(state).host_events.emit("channel:platform-state", std::move(payload));
}

ApiResult<connector::im::shared::ChannelStatusView> channel_status_response(
    const WebApiState& state, const ImChannelsContext& context, runtime::events::ImPlatform platform) {
  ChannelRuntimeState snapshot = channel_runtime_snapshot(state, platform);
  auto view = connector::im::shared::build_channel_status(channels_root(context), platform, snapshot.connection,
                                                  std::move(snapshot.last_error));
  if (!view) return tl::unexpected(unprocessable_error(view.error().message()));
  view->answers_waiting = im_answers_waiting(state, platform);
  return std::move(*view);
}

// ---- the defaults ----

namespace {

async::Task<ApiResult<void>> refuse_start(runtime::events::ImPlatform platform) {
  co_return tl::unexpected(unprocessable_error(connector::im::shared::channel_not_configured_text(platform)));
}

async::Task<ApiResult<nlohmann::json>> refuse_registration(runtime::events::ImPlatform platform) {
  co_return tl::unexpected(unprocessable_error(connector::im::shared::channel_not_configured_text(platform)));
}

async::Task<void> stop_connector_in_slot(std::shared_ptr<WebApiState> state, runtime::events::ImPlatform platform) {
  auto running = co_await swap_running_connector(state, platform, nullptr);
  if (!running) co_return;
  auto stopped = co_await running->stop();
  if (!stopped)
    TLOG_WARN(kTarget, "[web-api] {} connector stop failed: {}",
              connector::im::shared::im_platform_display_name(platform), stopped.error().display());
}

async::Task<void> restore_stored(std::shared_ptr<WebApiState> state, runtime::events::ImPlatform platform) {
  auto context = im_channels_context(*state);
  if (!context) co_return;
  auto read = [dir = context->channels_dir, platform] { return stored_channel_enabled(dir, platform); };
  auto enabled = co_await async::run_blocking(std::move(read));
  if (!enabled || !*enabled || !**enabled) {
    connector::im::shared::ChannelState connection =
        !enabled    ? connector::im::shared::ChannelState::ConfigError
        : !*enabled ? connector::im::shared::ChannelState::Unconfigured
                    : connector::im::shared::ChannelState::Disconnected;
    std::optional<std::string> error;
    if (!enabled) error = enabled.error().message();
    publish_channel_state(*state, *context, platform, connection, std::move(error));
    co_return;
  }
  ChannelStartFn start = channel_lifecycle(*state, platform).start;
  auto started = co_await start(state);
  if (!started)
    TLOG_WARN(kTarget, "[web-api] failed to restore {} worker: {}",
              connector::im::shared::im_platform_display_name(platform), started.error().message);
}

}  // namespace

ChannelStartFn unconfigured_channel_start(runtime::events::ImPlatform platform) {
  return [platform](std::shared_ptr<WebApiState>) { return refuse_start(platform); };
}

ChannelStopFn stop_slot_connector(runtime::events::ImPlatform platform) {
  return [platform](std::shared_ptr<WebApiState> state) {
    return stop_connector_in_slot(std::move(state), platform);
  };
}

ChannelStopFn restore_from_stored_config(runtime::events::ImPlatform platform) {
  return
      [platform](std::shared_ptr<WebApiState> state) { return restore_stored(std::move(state), platform); };
}

ChannelRegistrationBeginFn unconfigured_registration_begin(runtime::events::ImPlatform platform) {
  return [platform](std::shared_ptr<WebApiState>) { return refuse_registration(platform); };
}

ChannelRegistrationPollFn unconfigured_registration_poll(runtime::events::ImPlatform platform) {
  return [platform](std::shared_ptr<WebApiState>, std::string) { return refuse_registration(platform); };
}

// ---- under the lifecycle lock ----

async::Task<ApiResult<void>> start_platform_channel(std::shared_ptr<WebApiState> state,
                                                    runtime::events::ImPlatform platform) {
  auto guard = co_await channel_lifecycle_lock(*state, platform).lock();
  ChannelStartFn start = channel_lifecycle(*state, platform).start;
  co_return co_await start(state);
}

async::Task<void> stop_platform_channel(std::shared_ptr<WebApiState> state, runtime::events::ImPlatform platform) {
  auto guard = co_await channel_lifecycle_lock(*state, platform).lock();
  ChannelStopFn stop = channel_lifecycle(*state, platform).stop;
  co_await stop(state);
}

async::Task<void> stop_all_platform_channels(std::shared_ptr<WebApiState> state) {
  for (runtime::events::ImPlatform platform : connector::im::shared::im_platforms())
    co_await stop_platform_channel(state, platform);
  // The turns the channels started end with them.
  co_await channel_slots(*state).turn_tasks->stop();
}

async::Task<void> restore_platform_channel(std::shared_ptr<WebApiState> state, runtime::events::ImPlatform platform) {
  auto guard = co_await channel_lifecycle_lock(*state, platform).lock();
  // A channel that runs already (the start's own restore, or a sign-in of the account it runs for) runs on:
  // started again, it would drop the turns in flight with their previews, cards and session webhooks.
  if (co_await running_connector(state, platform)) {
    TLOG_INFO(kTarget, "[web-api] {} channel runs already; not restored again",
              connector::im::shared::im_platform_display_name(platform));
    co_return;
  }
  ChannelStopFn restore = channel_lifecycle(*state, platform).restore;
  co_await restore(state);
}

}  // namespace tarvo::web_api
