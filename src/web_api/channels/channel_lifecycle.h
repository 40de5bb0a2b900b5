#pragma once
// The IM channels' lifecycle as the channel routes, the restore at start and sign-in drive it: per
// platform the live connection state that the channel views show (`ChannelRuntimeState`), the publication
// of a new state ("channel:platform-state"), the lifecycle and configuration locks, and the operations each
// platform brings (start, stop, restore, registration start and poll). A platform plugs in by filling the
// `ChannelLifecycle` of its descriptor (channel_descriptor.h); what it leaves empty answers as a channel
// that is not set up.
//
// Locks, always taken in this order and never the other way round:
//   lifecycle lock: held by whoever starts or stops the platform's connector, across the whole change
//     (enable, delete, a registration's save and start, restore, sign-in and sign-out). A platform's start
//     and stop operations are called with it held and never take it themselves; code that starts or stops a
//     channel outside these routes calls start_platform_channel / stop_platform_channel, which take it.
//   config lock: held across every load-change-save or removal of the platform's config.json.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/async_mutex.h"
#include "common/async/task_fwd.h"
#include "connector/im/shared/channel_status.h"
#include "connector/im/shared/im_platform_list.h"
#include "runtime/events/pending_item.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

// The live connection state of one platform, as its connector last reported it.
struct ChannelRuntimeState {
  connector::im::shared::ChannelState connection = connector::im::shared::ChannelState::Unconfigured;
  std::optional<std::string> last_error;
  bool operator==(const ChannelRuntimeState&) const = default;
};

// One platform's runtime state behind its own lock, held only while the two fields are copied or set. A
// cell whose holder failed while holding it reads as unconfigured and takes no new value.
class ChannelRuntimeCell {
 public:
  ChannelRuntimeState snapshot() const;
  void set(ChannelRuntimeState state);
  // For checks: what a holder that failed while holding the lock leaves.
  void poison();

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;      // guarded by mutex_
  ChannelRuntimeState state_;  // guarded by mutex_
};

using ChannelStartFn = std::function<async::Task<ApiResult<void>>(std::shared_ptr<WebApiState>)>;
using ChannelStopFn = std::function<async::Task<void>(std::shared_ptr<WebApiState>)>;
using ChannelRegistrationBeginFn =
    std::function<async::Task<ApiResult<nlohmann::json>>(std::shared_ptr<WebApiState>)>;
using ChannelRegistrationPollFn = std::function<async::Task<ApiResult<nlohmann::json>>(
    std::shared_ptr<WebApiState>, std::string device_code)>;

// What a platform brings. Every member is set (the table fills the defaults).
struct ChannelLifecycle {
  // Stops a running connector first, then starts the platform's connector from its stored configuration,
  // publishing its states; "disconnected" and success when it is not enabled; 422 with the text on failure.
  // Called with the lifecycle lock held.
  ChannelStartFn start;
  // Takes the running connector out of its slot and stops it; harmless when none runs. Lifecycle lock held.
  ChannelStopFn stop;
  // The restore at start and at sign-in: nothing without a user; otherwise publish "unconfigured",
  // "configError" or "disconnected" from the stored configuration, or start it (a failed start is logged).
  // Lifecycle lock held.
  ChannelStopFn restore;
  // POST /channels/{platform}/registration and .../registration/{device_code}/poll: the answer's JSON.
  ChannelRegistrationBeginFn begin_registration;
  ChannelRegistrationPollFn poll_registration;
};

// Every listed platform's operations, from its descriptor with the defaults below where it brings none.
std::map<runtime::events::ImPlatform, ChannelLifecycle> default_channel_lifecycles();

// The defaults a platform that is not built answers with, and the pieces the platforms reuse.
// "<Name> channel is not configured".
ChannelStartFn unconfigured_channel_start(runtime::events::ImPlatform platform);
// Takes the running connector out of the platform's slot and stops it.
ChannelStopFn stop_slot_connector(runtime::events::ImPlatform platform);
// The restore at start and sign-in: reads the stored configuration and publishes, or runs `start` (taken from
// the state's table at the time of the call) and logs "[web-api] failed to restore <Name> worker: ".
ChannelStopFn restore_from_stored_config(runtime::events::ImPlatform platform);
ChannelRegistrationBeginFn unconfigured_registration_begin(runtime::events::ImPlatform platform);
ChannelRegistrationPollFn unconfigured_registration_poll(runtime::events::ImPlatform platform);

struct ChannelLifecycleSlots {
  std::map<runtime::events::ImPlatform, ChannelRuntimeCell> runtime =
      connector::im::shared::per_im_platform<ChannelRuntimeCell>();
  std::map<runtime::events::ImPlatform, async::AsyncMutex> lifecycle_locks =
      connector::im::shared::per_im_platform<async::AsyncMutex>();
  std::map<runtime::events::ImPlatform, async::AsyncMutex> config_locks =
      connector::im::shared::per_im_platform<async::AsyncMutex>();
  // The platforms' operations; a test may replace one before the server takes requests.
  std::map<runtime::events::ImPlatform, ChannelLifecycle> ops = default_channel_lifecycles();
  // Held from a state's setting to its frame's sending, so that the page hears the states in the order
  // they were set and the last frame is the state a read finds.
  std::mutex publish_mutex;
};

ChannelLifecycleSlots& channel_lifecycle_slots(const WebApiState& state);
const ChannelLifecycle& channel_lifecycle(const WebApiState& state, runtime::events::ImPlatform platform);
async::AsyncMutex& channel_lifecycle_lock(const WebApiState& state, runtime::events::ImPlatform platform);
async::AsyncMutex& channel_config_lock(const WebApiState& state, runtime::events::ImPlatform platform);

// A copy of the platform's runtime state ("unconfigured" from a poisoned cell).
ChannelRuntimeState channel_runtime_snapshot(const WebApiState& state, runtime::events::ImPlatform platform);

// Sets the platform's runtime state and sends "channel:platform-state" {"state": the platform's view}; when
// the stored record cannot be read, the view is that of no record with the given state and error. Reads the
// platform's config.json (blocking).
void publish_channel_state(const WebApiState& state, const ImChannelsContext& context,
                           runtime::events::ImPlatform platform,
                           connector::im::shared::ChannelState connection,
                           std::optional<std::string> last_error);

// The platform's view now: its stored configuration with its runtime snapshot; 422 with the builder's text.
// Reads the platform's config.json (blocking).
ApiResult<connector::im::shared::ChannelStatusView> channel_status_response(
    const WebApiState& state, const ImChannelsContext& context, runtime::events::ImPlatform platform);
connector::im::shared::ChannelsRoot channels_root(const ImChannelsContext& context);

// The operations under the lifecycle lock, for callers other than the channel routes (a platform's own
// configuration route restarting its channel, sign-in and sign-out).
async::Task<ApiResult<void>> start_platform_channel(std::shared_ptr<WebApiState> state,
                                                    runtime::events::ImPlatform platform);
async::Task<void> stop_platform_channel(std::shared_ptr<WebApiState> state, runtime::events::ImPlatform platform);
// Every platform's channel, one after the other, then the IM turns they started (the server's stop: their
// tasks reach into the state).
async::Task<void> stop_all_platform_channels(std::shared_ptr<WebApiState> state);
async::Task<void> restore_platform_channel(std::shared_ptr<WebApiState> state, runtime::events::ImPlatform platform);

}  // namespace tarvo::web_api
