#pragma once
// What the WeChat and WeCom channels keep while they run and how they change it: the generation that
// tells a current start's reports from stale ones and the worker (connector, token, inbound and forwarding
// tasks). Starts and stops run under the hub's lifecycle lock (channel_lifecycle.h), one at a time, so two
// overlapping starts never leave two connections answering the same messages; the runtime state they
// publish is the hub's. Also the first steps every channel's start takes the same way (the stored
// configuration that starts nothing, the new generation, the chat list and "connecting").
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/async/async_mutex.h"
#include "common/async/channel_fwd.h"
#include "common/async/task_fwd.h"
#include "common/async/task_handle.h"
#include "common/cancel_token.h"
#include "common/result.h"
#include "connector/im/shared/channel_status.h"
#include "connector/im/shared/im_connector.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/http/api_error.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::web_api {

struct WebApiState;

struct ChannelWorker {
  std::shared_ptr<connector::im::shared::ImConnector> connector;
  CancelToken cancel;
  async::TaskHandle inbound;
  async::TaskHandle forwarding;
};

struct ChannelWorkerSlots {
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  async::AsyncMutex worker_mutex;
  std::optional<ChannelWorker> worker;  // guarded by `worker_mutex`
};

using ChannelStateReporter = std::function<void(connector::im::shared::ChannelState, std::optional<std::string>)>;

// Publishes the hub's way while `generation` is still the counter's value; drops the report otherwise
// (and once the state is gone).
ChannelStateReporter generation_reporter(std::weak_ptr<WebApiState> state,
                                         std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                         const ImChannelsContext& context, runtime::events::ImPlatform platform,
                                         std::uint64_t generation);

// The connector's reports for a start of `generation`: queued and published in order on the blocking pool
// (the view reads config.json) while it is still the counter's value, dropped otherwise. The task ends when
// the state is gone or every copy of the reporter is.
struct QueuedChannelReports {
  ChannelStateReporter reporter;
  async::TaskHandle task;
};
async::Task<QueuedChannelReports> start_queued_channel_reports(
    std::shared_ptr<WebApiState> state, ImChannelsContext context, runtime::events::ImPlatform platform,
    std::shared_ptr<std::atomic<std::uint64_t>> counter, std::uint64_t generation);

// publish_channel_state on the blocking pool.
async::Task<void> publish_channel_state_off_io(std::shared_ptr<WebApiState> state, ImChannelsContext context,
                                               runtime::events::ImPlatform platform, connector::im::shared::ChannelState to,
                                               std::optional<std::string> error);

// What a channel's start says of itself: its platform, the target of its log lines and its name in them
// ("DingTalk" in "failed to hydrate DingTalk conversations"), and whether it publishes its states on the
// blocking pool rather than where it runs.
struct ChannelStartSite {
  runtime::events::ImPlatform platform;
  const char* log_target = "";
  const char* log_name = "";
  bool publish_off_io = false;
};

// publish_channel_state for the site, on the blocking pool when the site says so.
async::Task<void> publish_start_state(std::shared_ptr<WebApiState> state, ImChannelsContext context,
                                      ChannelStartSite site, connector::im::shared::ChannelState to,
                                      std::optional<std::string> error);

// A start's answer once its stored configuration is read, when that starts no connector: a failed read
// publishes "configError" and answers 422 with its text, a channel that is not enabled publishes
// "disconnected" and answers success. None when the connector is to start.
async::Task<std::optional<ApiResult<void>>> settle_unstartable(std::shared_ptr<WebApiState> state,
                                                               ImChannelsContext context,
                                                               ChannelStartSite site,
                                                               std::optional<std::string> read_error,
                                                               bool enabled);
// The text of a read that failed; none when it succeeded.
template <class T>
std::optional<std::string> failure_text(const Result<T>& read) {
  if (read) return std::nullopt;
  return read.error().message();
}

// A start's steps once the previous connector is stopped: a new generation counted on `counter`, the chat
// list rebuilt under `robot` (a failure is logged and the start goes on) and "connecting" published. The
// new generation.
async::Task<std::uint64_t> begin_channel_connecting(std::shared_ptr<WebApiState> state,
                                                    ImChannelsContext context, ChannelStartSite site,
                                                    std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                    std::optional<std::string> robot);

// generation + 1, the worker taken out, its token cancelled, the connector stopped, both tasks aborted,
// the platform's connector slot emptied and its forwarding entries dropped.
async::Task<void> stop_channel_worker(std::shared_ptr<WebApiState> state, ChannelWorkerSlots& slots,
                                      runtime::events::ImPlatform platform);
// Puts the started worker in its slot and its connector in the platform's connector slot.
async::Task<void> install_channel_worker(std::shared_ptr<WebApiState> state, ChannelWorkerSlots& slots,
                                         runtime::events::ImPlatform platform, ChannelWorker worker);

// The permission requests and questions of the channel's conversations as texts, one at a time; a
// conversation `reaches` does not know is not the channel's.
async::Task<void> forward_pending_prompts(async::Receiver<HostEvent> events,
                                          std::shared_ptr<connector::im::shared::ImConnector> connector,
                                          std::function<async::Task<bool>(std::string)> reaches,
                                          std::string log_name);

}  // namespace tarvo::web_api
