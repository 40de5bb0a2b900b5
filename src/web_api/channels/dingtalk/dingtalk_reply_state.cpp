#include "web_api/channels/dingtalk/dingtalk_reply_state.h"

#include <utility>

#include "common/async/task.h"
#include "connector/im/dingtalk/app_feedback.h"
#include "connector/im/dingtalk/reply_manager.h"
#include "web_api/api_core.h"
#include "web_api/channels/dingtalk/dingtalk_turn.h"
#include "web_api/channels/reply_state.h"

namespace tarvo::web_api {

namespace im = connector::im;

namespace {

using DingtalkReplySlot = LockedHandleSlot<im::dingtalk::ReplyManager>;

// The state's slice of DingTalk: its reply manager's slot and what is made over it.
struct DingtalkReplyState {
  std::shared_ptr<DingtalkReplySlot> reply = std::make_shared<DingtalkReplySlot>();
};

std::shared_ptr<DingtalkReplySlot> reply_slot(const WebApiState& state) {
  return feature_slice<DingtalkReplyState>(state).reply;
}

std::optional<im::dingtalk::DingtalkCardTarget> card_target_of(
    const runtime::pending::PendingChatRequest& request) {
  auto target = dingtalk_card_target(request);
  if (!target) return std::nullopt;
  using Kind = im::dingtalk::DingtalkCardTarget::Kind;
  return im::dingtalk::DingtalkCardTarget{target->group ? Kind::Group : Kind::Private, target->id};
}

// The AI card and the thinking reaction of a DingTalk turn, with the running channel's reply manager.
class DingtalkTurnIndicators final
    : public HandleTurnIndicators<im::dingtalk::ReplyManager, &im::dingtalk::add_dingtalk_thinking,
                                  &im::dingtalk::dingtalk_recall_thinking> {
 public:
  using HandleTurnIndicators::HandleTurnIndicators;
  async::Task<bool> prepare_card(runtime::pending::PendingChatRequest request) override {
    auto manager = co_await current_handle(slot_);
    if (!manager) co_return false;
    std::string card_run = dingtalk_card_run_of(request);
    // The key a lost turn of these messages made its card under, on their delivery record: made again under
    // it, the chat shows that one card.
    co_return co_await im::dingtalk::prepare_dingtalk_card(manager, request.conversation_id, request.message_id,
                                                           card_target_of(request), std::move(card_run),
                                                           dingtalk_card_key_of(request));
  }
};

class DingtalkFeedbackCards final : public ImFeedbackCards {
 public:
  explicit DingtalkFeedbackCards(std::shared_ptr<DingtalkReplySlot> slot) : slot_(std::move(slot)) {}
  async::Task<bool> send_feedback_card(std::string session_id, std::string text) override {
    auto manager = co_await current_handle(slot_);
    if (!manager) co_return false;
    // False sends the notice as plain text instead.
    co_return co_await im::dingtalk::send_feedback_card_task(manager, std::move(session_id), std::move(text));
  }

 private:
  std::shared_ptr<DingtalkReplySlot> slot_;
};

}  // namespace

std::shared_ptr<ImTurnIndicators> dingtalk_turn_indicators(const WebApiState& state) {
  return std::make_shared<DingtalkTurnIndicators>(reply_slot(state));
}

std::shared_ptr<ImFeedbackCards> dingtalk_feedback_cards(const WebApiState& state) {
  return std::make_shared<DingtalkFeedbackCards>(reply_slot(state));
}

async::Task<std::shared_ptr<im::dingtalk::ReplyManager>> swap_dingtalk_reply_manager(
    std::shared_ptr<WebApiState> state, std::shared_ptr<im::dingtalk::ReplyManager> manager) {
  co_return co_await swap_handle(reply_slot(*state), std::move(manager));
}

async::Task<std::shared_ptr<im::dingtalk::ReplyManager>> dingtalk_reply_manager(
    std::shared_ptr<WebApiState> state) {
  co_return co_await current_handle(reply_slot(*state));
}

}  // namespace tarvo::web_api
