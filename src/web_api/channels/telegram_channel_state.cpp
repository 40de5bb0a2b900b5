#include "web_api/channels/telegram_channel_state.h"

#include "web_api/channels/channel_slots.h"

namespace tarvo::web_api {

std::shared_ptr<TelegramChannelState> make_telegram_channel_state() {
  return std::make_shared<TelegramChannelState>();
}

TelegramChannelState& telegram_channel_state(const WebApiState& state) {
  return *channel_slots(state).telegram;
}

}  // namespace tarvo::web_api
