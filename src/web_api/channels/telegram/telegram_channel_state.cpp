#include "web_api/channels/telegram/telegram_channel_state.h"

#include "web_api/api_core.h"

namespace tarvo::web_api {

namespace {

struct TelegramTurnSlice {
  std::shared_ptr<TelegramTurnSessions> sessions = std::make_shared<TelegramTurnSessions>();
};

}  // namespace

TelegramChannelState& telegram_channel_state(const WebApiState& state) {
  return feature_slice<TelegramChannelState>(state);
}

std::shared_ptr<TelegramTurnSessions> telegram_turn_sessions(const WebApiState& state) {
  return feature_slice<TelegramTurnSlice>(state).sessions;
}

}  // namespace tarvo::web_api
