#pragma once
// The Telegram channel's slices of the application state: the generation that silences the reports of an
// older start and the running worker, reached with telegram_channel_state(state) (the lifecycle is
// telegram_channel.h); and the sessions whose Telegram turn runs now, telegram_turn_sessions(state).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/async/async_mutex.h"
#include "common/async/task_handle.h"
#include "common/cancel_token.h"
#include "connector/im/shared/channel_status.h"
#include "connector/im/telegram/connector.h"

namespace tarvo::web_api {

struct WebApiState;
class TelegramReplyLanes;

struct TelegramWorker {
  std::shared_ptr<connector::im::telegram::TelegramConnector> connector;
  CancelToken cancel;
  async::TaskHandle inbound;
  async::TaskHandle forwarder;
  std::shared_ptr<TelegramReplyLanes> reply_lanes;
};

// The channel's slice of the application state.
// Its published state lives with every platform's (channel_lifecycle.h), and so does the lifecycle lock
// that serialises its starts and stops.
struct TelegramChannelState {
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  async::AsyncMutex worker_mutex;
  std::optional<TelegramWorker> worker;  // guarded by worker_mutex
  // A Bot API other than the configured one (a loopback server in tests); set before any start.
  std::optional<std::string> api_base_url;
};
TelegramChannelState& telegram_channel_state(const WebApiState& state);

// Sessions whose Telegram turn runs now (the Telegram turn runner's busy set).
struct TelegramTurnSessions {
  async::AsyncMutex lock;
  // Each with the connector its turn runs on: the channel started after a switch streams none of them.
  std::map<std::string, const void*> sessions;  // guarded by `lock`
};
std::shared_ptr<TelegramTurnSessions> telegram_turn_sessions(const WebApiState& state);

}  // namespace tarvo::web_api
