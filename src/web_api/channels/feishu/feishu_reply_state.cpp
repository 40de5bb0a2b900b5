#include "web_api/channels/feishu/feishu_reply_state.h"

#include <utility>

#include "common/async/task.h"
#include "connector/im/feishu/open_api.h"
#include "web_api/api_core.h"
#include "web_api/channels/reply_state.h"

namespace tarvo::web_api {

namespace im = connector::im;
namespace feishu = connector::im::feishu;

namespace {

using FeishuStateSlot = LockedHandleSlot<feishu::FeishuSharedState>;

// The state's slice of Feishu: the slot of the running connector's shared state.
struct FeishuReplyState {
  std::shared_ptr<FeishuStateSlot> shared = std::make_shared<FeishuStateSlot>();
};

std::shared_ptr<FeishuStateSlot> shared_slot(const WebApiState& state) {
  return feature_slice<FeishuReplyState>(state).shared;
}

using FeishuTurnIndicators =
    HandleTurnIndicators<feishu::FeishuSharedState, &im::feishu::add_feishu_typing_reaction,
                         &feishu::feishu_clear_thinking>;

}  // namespace

std::shared_ptr<ImTurnIndicators> feishu_turn_indicators(const WebApiState& state) {
  return std::make_shared<FeishuTurnIndicators>(shared_slot(state));
}

async::Task<std::shared_ptr<feishu::FeishuSharedState>> swap_feishu_shared_state(
    std::shared_ptr<WebApiState> state, std::shared_ptr<feishu::FeishuSharedState> shared) {
  co_return co_await swap_handle(shared_slot(*state), std::move(shared));
}

async::Task<std::shared_ptr<feishu::FeishuSharedState>> feishu_shared_state(
    std::shared_ptr<WebApiState> state) {
  co_return co_await current_handle(shared_slot(*state));
}

}  // namespace tarvo::web_api
