#pragma once
// Feishu's reply state in a server's state: the connector's state shared with the IM turns, and the turn
// indicators over it (the typing reaction), which show nothing while no channel runs.
#include <memory>

#include "common/async/task_fwd.h"
#include "web_api/channels/channel_slots.h"

namespace tarvo::connector::im::feishu {
struct FeishuSharedState;
}

namespace tarvo::web_api {

// Puts the running connector's shared state (or none) into the state's slot and gives back what was there.
async::Task<std::shared_ptr<connector::im::feishu::FeishuSharedState>> swap_feishu_shared_state(
    std::shared_ptr<WebApiState> state, std::shared_ptr<connector::im::feishu::FeishuSharedState> shared);
async::Task<std::shared_ptr<connector::im::feishu::FeishuSharedState>> feishu_shared_state(
    std::shared_ptr<WebApiState> state);

// Its turns' indicators in the state (its turn hooks' maker).
std::shared_ptr<ImTurnIndicators> feishu_turn_indicators(const WebApiState& state);

}  // namespace tarvo::web_api
