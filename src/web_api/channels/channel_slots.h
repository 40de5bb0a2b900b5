#pragma once
// The application state's slice of IM channels: per platform the running connector (an optional shared
// handle under an asynchronous lock, locked only to copy or swap the handle), and the set of sessions whose
// IM turn runs now, with the sender whose message started each (a group chat's approvals are that
// sender's). Reached with channel_slots(state).
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/async/async_mutex.h"
#include "common/async/task_fwd.h"
#include "connector/im/shared/im_connector.h"

namespace tarvo::web_api {

struct WebApiState;

struct ConnectorSlot {
  async::AsyncMutex mutex;
  std::shared_ptr<connector::im::ImConnector> connector;  // guarded by `mutex`; none while stopped
};

// Sessions with an IM turn under way, each with the sender id of the message that started it (empty when
// the message had none).
struct RunningImTurns {
  async::AsyncMutex mutex;
  std::map<std::string, std::string> sessions;  // guarded by `mutex`
};

struct ChannelSlots {
  std::array<std::shared_ptr<ConnectorSlot>, 6> connectors = [] {
    std::array<std::shared_ptr<ConnectorSlot>, 6> slots;
    for (auto& s : slots) s = std::make_shared<ConnectorSlot>();
    return slots;
  }();
  std::shared_ptr<RunningImTurns> running_im_turns = std::make_shared<RunningImTurns>();

  ConnectorSlot& slot(runtime::ImPlatform platform) const;
};

ChannelSlots& channel_slots(const WebApiState& state);

// The running connector of the platform (lock, copy, unlock), or none.
async::Task<std::shared_ptr<connector::im::ImConnector>> running_connector(std::shared_ptr<WebApiState> state,
                                                                           runtime::ImPlatform platform);
// Puts `connector` (or none) into the platform's slot and gives back what was there.
async::Task<std::shared_ptr<connector::im::ImConnector>> swap_running_connector(
    std::shared_ptr<WebApiState> state, runtime::ImPlatform platform,
    std::shared_ptr<connector::im::ImConnector> connector);

}  // namespace tarvo::web_api
