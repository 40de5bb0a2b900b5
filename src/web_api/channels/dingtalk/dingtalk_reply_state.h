#pragma once
// DingTalk's reply state in a server's state: the running channel's reply manager, the turn indicators over
// it (the AI card and the thinking reaction) and its feedback cards for notices; they do nothing while no
// channel runs.
#include <memory>

#include "common/async/task_fwd.h"
#include "web_api/channels/channel_slots.h"

namespace tarvo::connector::im::dingtalk {
struct ReplyManager;
}

namespace tarvo::web_api {

// Puts a manager (or none) into the state's slot and gives back what was there.
async::Task<std::shared_ptr<connector::im::dingtalk::ReplyManager>> swap_dingtalk_reply_manager(
    std::shared_ptr<WebApiState> state, std::shared_ptr<connector::im::dingtalk::ReplyManager> manager);
async::Task<std::shared_ptr<connector::im::dingtalk::ReplyManager>> dingtalk_reply_manager(
    std::shared_ptr<WebApiState> state);

// Its turns' indicators and its notices' feedback cards in the state (its turn hooks' makers).
std::shared_ptr<ImTurnIndicators> dingtalk_turn_indicators(const WebApiState& state);
std::shared_ptr<ImFeedbackCards> dingtalk_feedback_cards(const WebApiState& state);

}  // namespace tarvo::web_api
