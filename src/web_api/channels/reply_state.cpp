#include "web_api/channels/reply_state.h"

#include <utility>

#include "common/async/task.h"
#include "connector/im/feishu/open_api.h"
#include "connector/im/shared/app_feedback.h"
#include "connector/im/shared/reply_manager.h"
#include "web_api/channels/dingtalk/dingtalk_turn.h"
#include "web_api/channels/im_turns.h"

namespace tarvo::web_api {

namespace im = connector::im;
namespace feishu = connector::im::feishu;

namespace {

template <class T>
async::Task<std::shared_ptr<T>> current_handle(std::shared_ptr<LockedHandleSlot<T>> slot) {
  auto guard = co_await slot->mutex.lock();
  co_return slot->handle;
}

// Puts `handle` (or none) into the slot and gives back what was there.
template <class T>
async::Task<std::shared_ptr<T>> swap_handle(std::shared_ptr<LockedHandleSlot<T>> slot,
                                            std::shared_ptr<T> handle) {
  auto guard = co_await slot->mutex.lock();
  std::swap(slot->handle, handle);
  co_return handle;
}

std::optional<im::shared::DingtalkCardTarget> card_target_of(const runtime::pending::PendingChatRequest& request) {
  auto target = dingtalk_card_target(request);
  if (!target) return std::nullopt;
  using Kind = im::shared::DingtalkCardTarget::Kind;
  return im::shared::DingtalkCardTarget{target->group ? Kind::Group : Kind::Private, target->id};
}

// A turn's thinking indicator through the running channel's handle in `slot`, with `Show` and `Clear`;
// nothing while no channel runs. No card unless the platform's own indicators prepare one.
template <class T, auto Show, auto Clear>
class HandleTurnIndicators : public ImTurnIndicators {
 public:
  explicit HandleTurnIndicators(std::shared_ptr<LockedHandleSlot<T>> slot) : slot_(std::move(slot)) {}
  async::Task<bool> prepare_card(runtime::pending::PendingChatRequest) override { co_return false; }
  async::Task<void> show(runtime::pending::PendingChatRequest request) override {
    if (auto handle = co_await current_handle(slot_))
      co_await Show(handle, request.conversation_id, request.message_id);
  }
  async::Task<void> clear(runtime::pending::PendingChatRequest request) override {
    if (auto handle = co_await current_handle(slot_))
      co_await Clear(handle, request.conversation_id, request.message_id);
  }

 protected:
  std::shared_ptr<LockedHandleSlot<T>> slot_;
};

// The AI card and the thinking reaction of a DingTalk turn, with the running channel's reply manager.
class DingtalkTurnIndicators final
    : public HandleTurnIndicators<im::shared::ReplyManager, &im::shared::add_dingtalk_thinking, &im::shared::dingtalk_recall_thinking> {
 public:
  using HandleTurnIndicators::HandleTurnIndicators;
  async::Task<bool> prepare_card(runtime::pending::PendingChatRequest request) override {
    auto manager = co_await current_handle(slot_);
    if (!manager) co_return false;
    std::string card_run = dingtalk_card_run_of(request);
    co_return co_await im::shared::prepare_dingtalk_card(manager, request.conversation_id, request.message_id,
                                                 card_target_of(request), std::move(card_run));
  }
};

using FeishuTurnIndicators =
    HandleTurnIndicators<feishu::FeishuSharedState, &im::shared::add_feishu_typing_reaction, &feishu::feishu_clear_thinking>;

class DingtalkFeedbackCards final : public ImFeedbackCards {
 public:
  explicit DingtalkFeedbackCards(std::shared_ptr<DingtalkReplySlot> slot) : slot_(std::move(slot)) {}
  async::Task<bool> send_feedback_card(std::string session_id, std::string text) override {
    auto manager = co_await current_handle(slot_);
    if (!manager) co_return false;
    // False sends the notice as plain text instead.
    co_return co_await im::shared::send_feedback_card_task(manager, std::move(session_id), std::move(text));
  }

 private:
  std::shared_ptr<DingtalkReplySlot> slot_;
};

}  // namespace

void install_reply_state_indicators(ChannelSlots& slots) {
  const auto dingtalk = runtime::events::ImPlatform::Dingtalk;
  const auto feishu_index = runtime::events::ImPlatform::Feishu;
  slots.indicators.at(dingtalk) = std::make_shared<DingtalkTurnIndicators>(slots.dingtalk_reply);
  slots.indicators.at(feishu_index) = std::make_shared<FeishuTurnIndicators>(slots.feishu_state);
  slots.feedback_cards.at(dingtalk) = std::make_shared<DingtalkFeedbackCards>(slots.dingtalk_reply);
}

async::Task<std::shared_ptr<im::shared::ReplyManager>> swap_dingtalk_reply_manager(
    std::shared_ptr<WebApiState> state, std::shared_ptr<im::shared::ReplyManager> manager) {
  co_return co_await swap_handle(channel_slots(*state).dingtalk_reply, std::move(manager));
}

async::Task<std::shared_ptr<im::shared::ReplyManager>> dingtalk_reply_manager(std::shared_ptr<WebApiState> state) {
  co_return co_await current_handle(channel_slots(*state).dingtalk_reply);
}

async::Task<std::shared_ptr<feishu::FeishuSharedState>> swap_feishu_shared_state(
    std::shared_ptr<WebApiState> state, std::shared_ptr<feishu::FeishuSharedState> shared) {
  co_return co_await swap_handle(channel_slots(*state).feishu_state, std::move(shared));
}

async::Task<std::shared_ptr<feishu::FeishuSharedState>> feishu_shared_state(
    std::shared_ptr<WebApiState> state) {
  co_return co_await current_handle(channel_slots(*state).feishu_state);
}

}  // namespace tarvo::web_api
