#pragma once
// The DingTalk and Feishu reply state as the IM turns see it: the turn indicators over the state's reply
// manager and Feishu slots (they show nothing while those are empty), DingTalk's feedback cards for
// notices, and the channel start's and stop's swap of what the slots hold.
#include <memory>

#include "common/async/task_fwd.h"
#include "web_api/channels/channel_slots.h"

namespace tarvo::web_api {

// Fills the DingTalk and Feishu places of `slots.indicators` and DingTalk's of `slots.feedback_cards`.
void install_reply_state_indicators(ChannelSlots& slots);

// Puts a manager (or none) into the DingTalk slot and gives back what was there.
async::Task<std::shared_ptr<connector::im::shared::ReplyManager>> swap_dingtalk_reply_manager(
    std::shared_ptr<WebApiState> state, std::shared_ptr<connector::im::shared::ReplyManager> manager);
async::Task<std::shared_ptr<connector::im::shared::ReplyManager>> dingtalk_reply_manager(
    std::shared_ptr<WebApiState> state);

async::Task<std::shared_ptr<connector::im::feishu::FeishuSharedState>> swap_feishu_shared_state(
    std::shared_ptr<WebApiState> state, std::shared_ptr<connector::im::feishu::FeishuSharedState> shared);
async::Task<std::shared_ptr<connector::im::feishu::FeishuSharedState>> feishu_shared_state(
    std::shared_ptr<WebApiState> state);

}  // namespace tarvo::web_api
