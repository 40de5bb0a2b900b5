#pragma once
// The Feishu channel inside the web API: its start from the stored configuration (credentials, conversation
// hydration, the connector with its state reporter, and the channel's tasks: inbound consumer, reply
// forwarding, card-action worker), its stop, and the state a running connector reports. The channel hub
// calls start and stop with the platform's lifecycle lock held, so they never overlap; the restore is the
// hub's own (only "enabled" decides).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/async/async_mutex.h"
#include "common/async/task_fwd.h"
#include "common/async/task_handle.h"
#include "common/cancel_token.h"
#include "connector/im/shared/inbound_helpers.h"
#include "web_api/http/api_error.h"

namespace tarvo::connector::im::feishu {
class FeishuConnector;
struct FeishuCardStreamer;
}

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kFeishuReceiverTakenText = "Feishu card action receiver already taken";

struct FeishuChannelWorker {
  std::shared_ptr<connector::im::feishu::FeishuConnector> connector;
  CancelToken cancel;
  async::TaskHandle inbound;
  async::TaskHandle forwarding;
  async::TaskHandle card_action;
  async::TaskHandle reports;
};

struct FeishuChannelState {
  // Moved on by every start and stop: the reports of an older connector are dropped.
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  async::AsyncMutex worker_mutex;
  std::optional<FeishuChannelWorker> worker;  // guarded by worker_mutex
  // The open platform's base for this state; empty: the setting (tests point it at a loopback platform).
  std::string api_base;
  // The card streams of the connector the last start made (changed only under the lifecycle lock): the
  // next start carries a card still streaming there over to its own connector.
  std::shared_ptr<connector::im::feishu::FeishuCardStreamer> last_streamer;
};
FeishuChannelState& feishu_channel_state(const WebApiState& state);

async::Task<ApiResult<void>> start_feishu_channel(std::shared_ptr<WebApiState> state);
// Never fails; harmless when nothing runs.
async::Task<void> stop_feishu_channel(std::shared_ptr<WebApiState> state);

}  // namespace tarvo::web_api
