#include "web_api/channels/channel_slots.h"

#include "common/async/task.h"
#include "web_api/api_core.h"

namespace tarvo::web_api {

ConnectorSlot& ChannelSlots::slot(runtime::ImPlatform platform) const {
  return *connectors.at(static_cast<std::size_t>(platform));
}

ChannelSlots& channel_slots(const WebApiState& state) { return feature_slice<ChannelSlots>(state); }

async::Task<std::shared_ptr<connector::im::ImConnector>> running_connector(std::shared_ptr<WebApiState> state,
                                                                           runtime::ImPlatform platform) {
  ConnectorSlot& slot = channel_slots(*state).slot(platform);
  auto guard = co_await slot.mutex.lock();
  co_return slot.connector;
}

async::Task<std::shared_ptr<connector::im::ImConnector>> swap_running_connector(
    std::shared_ptr<WebApiState> state, runtime::ImPlatform platform,
    std::shared_ptr<connector::im::ImConnector> connector) {
  ConnectorSlot& slot = channel_slots(*state).slot(platform);
  auto guard = co_await slot.mutex.lock();
  std::swap(slot.connector, connector);
  co_return connector;
}

}  // namespace tarvo::web_api
