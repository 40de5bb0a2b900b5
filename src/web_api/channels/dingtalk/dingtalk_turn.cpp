#include "web_api/channels/dingtalk/dingtalk_turn.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/async/task.h"
#include "common/unicode.h"
#include "connector/im/dingtalk/app_feedback.h"
#include "connector/im/dingtalk/connector.h"
#include "connector/im/dingtalk/platform_id.h"
#include "connector/im/shared/delivery_ledger.h"
#include "connector/im/shared/platform_descriptor.h"
#include "logging/logging.h"
#include "runtime/pending/pending_queue.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/agent_runtimes/channel_subscribers.h"
#include "web_api/api_core.h"
#include "web_api/channels/channel_slots.h"
#include "web_api/channels/dingtalk/dingtalk_reply_state.h"

namespace tarvo::web_api {

namespace im = connector::im;

namespace {

constexpr const char* kTarget = "app_lib::web_api::channels";
constexpr runtime::events::ImPlatform kDingtalk = connector::im::dingtalk::kDingtalkPlatform;

// A DingTalk chat the running channel has no session webhook for (it forgot them with the stop) answers
// through the one its queued message came with, while that is valid. False when there is none to use. The
// message's own webhook is known to the connector either way: what is said about it goes through that one.
async::Task<bool> adopt_dingtalk_route(std::shared_ptr<im::shared::ImConnector> connector,
                                       std::string session_id, std::string reply_target,
                                       std::optional<nlohmann::json> metadata) {
  auto dingtalk = std::dynamic_pointer_cast<im::dingtalk::DingtalkConnector>(connector);
  if (!dingtalk) co_return false;
  if (auto own = dingtalk_message_webhook_of(metadata);
      own && own->valid_until > std::chrono::system_clock::now())
    co_await dingtalk->record_message_webhook(session_id, std::move(own->message_id), std::move(own->webhook),
                                              own->valid_until);
  auto route = co_await dingtalk->session_route(session_id);
  if (route && route->session_webhook) co_return true;
  auto webhook = dingtalk_session_webhook_of(metadata, std::chrono::system_clock::now());
  if (!webhook) co_return false;
  im::dingtalk::DingtalkSessionRoute adopted{dingtalk->robot_code(), std::move(reply_target),
                                             std::move(*webhook)};
  co_await dingtalk->record_session_route(std::move(session_id), std::move(adopted));
  co_return true;
}

// A DingTalk answer whose card is gone (the channel restarted while the turn ran, a restored turn's card
// went with the old channel): a fresh card from the running channel, else the chat's webhook as text.
async::Task<bool> deliver_dingtalk_answer_again(std::shared_ptr<WebApiState> state,
                                                runtime::pending::PendingChatRequest request,
                                                runtime::events::ImReplyTarget target, std::string answer) {
  constexpr auto platform = kDingtalk;
  auto connector = co_await running_connector(state, platform);
  if (!connector) {
    TLOG_WARN(kTarget, "[web-api] DingTalk answer lost, no running channel session={}", target.session_id);
    co_return false;
  }
  (void)co_await adopt_dingtalk_route(connector, target.session_id, target.external_conversation_key,
                                      request.message_metadata);
  auto indicators = im_turn_indicators(*state, platform);
  bool carded = false;
  if (indicators && dingtalk_card_target(request)) carded = co_await indicators->prepare_card(request);
  if (carded) {
    im::shared::OutboundMessage chunk = im::shared::outbound::AiCardChunk{answer, true};
    auto in_card = co_await connector->send(target, std::move(chunk));
    if (in_card) co_return true;
  }
  if (unicode::trim(answer).empty()) co_return true;
  im::shared::OutboundMessage plain = im::shared::outbound::Markdown{std::move(answer)};
  auto sent = co_await connector->send(target, std::move(plain));
  if (!sent)
    TLOG_WARN(kTarget, "[web-api] DingTalk answer not delivered session={}: {}", target.session_id,
              sent.error().display());
  // A chat that refuses for good is settled: telling it again at every start reaches nobody.
  co_return told_in_chat(sent);
}

// A DingTalk turn answers into an AI card, made before the turn starts; one put back at start answers there,
// or through the session webhook its message came with: without either it never can.
class DingtalkTurnPart final : public ImTurnPart {
 public:
  DingtalkTurnPart(std::shared_ptr<im::shared::ImConnector> connector, std::string session_id)
      : connector_(std::move(connector)), session_id_(std::move(session_id)) {}

  async::Task<std::optional<runtime::pending::PendingDispatchError>> prepare(
      std::shared_ptr<WebApiState> state, std::shared_ptr<ImTurnIndicators> indicators,
      runtime::pending::PendingChatRequest request) override {
    const bool restored = request.restored_turn;
    const auto* binding = im_binding(request);
    const std::string external_key = binding ? binding->target.external_conversation_key : "";
    // A restored turn may have no other way to answer; any turn's answer goes through its message's webhook.
    const bool adopted =
        co_await adopt_dingtalk_route(connector_, session_id_, external_key, request.message_metadata);
    if (restored) webhook_route_ = adopted;
    if (restored && !dingtalk_card_target(request) && !webhook_route_)
      co_return runtime::pending::PendingDispatchError(
          runtime::pending::PermanentPendingDispatchError{kRestoredWithoutCardTargetText});
    if (indicators) {
      // The card's delivery is on record before it goes (the card road notes it): a stop after this
      // finishes that card, never leaves it streaming.
      std::shared_ptr<im::dingtalk::ReplyManager> before = co_await dingtalk_reply_manager(state);
      card_prepared_ = co_await indicators->prepare_card(request);
      std::shared_ptr<im::dingtalk::ReplyManager> after = co_await dingtalk_reply_manager(state);
      // The channel was switched while the card was being made, or before (the turn's connector is not the
      // running one): whatever card the old run made is no stream of the one that runs now, which never saw
      // the turn's start. Without any channel's manager there is no card to give, now or at the end.
      const bool switched = (before || after) &&
                            (before != after || !co_await channel_still_runs(state, kDingtalk, connector_));
      if (switched && dingtalk_card_target(request)) {
        card_prepared_ = false;
        card_after_switch_ = true;
      }
      // The channel the card was made on: one started again while the turn ran streamed into a card of its
      // own under the same id, without what came before. Claimed before the turn's first event, so that a
      // channel started again before any text streamed streams none of it either: the turn's end gives it
      // the whole answer, the one road of a turn its channel left.
      if (card_prepared_) {
        card_channel_ = std::move(after);
        claim_.claim(channel_slots(*state).suppression.at(kDingtalk), session_id_, card_channel_.get());
      } else {
        // Without a card (none could be made, or the channel switched as the turn began) no channel's
        // forwarding makes a card of the stream: claimed by the turn itself, whose end gives the whole
        // answer, as text, or, after a switch, in one card of the channel that runs then.
        claim_.claim(channel_slots(*state).suppression.at(kDingtalk), session_id_, this);
      }
    }
    if (restored && !card_prepared_ && !card_after_switch_ && !webhook_route_)
      co_return runtime::pending::PendingDispatchError(Error(kRestoredCardFailedText));
    co_return std::nullopt;
  }

  // A chat this start has had no message from yet (a turn put back from the queue) is followed from the
  // turn's first event, so its card streams the whole answer, not from whenever the chat writes.
  async::Task<void> begin(std::shared_ptr<WebApiState> state, runtime::pending::PendingChatRequest) override {
    if (card_prepared_)
      if (auto routes = agent_slots(*state).channel_subscribers.at(kDingtalk))
        (void)routes->follow(session_id_);
    co_return;
  }

  async::Task<void> end() override {
    claim_.release();
    co_return;
  }

  // What the connector streamed is in the chat only when it had a card to stream into.
  bool keeps_streamed(bool connector_streamed) const override { return connector_streamed && card_prepared_; }

  // A channel started again streams the rest into a card of its own under the same id, without what came
  // before.
  async::Task<bool> stream_kept_its_channel(std::shared_ptr<WebApiState> state) override {
    if (!card_prepared_) co_return true;
    std::shared_ptr<im::dingtalk::ReplyManager> now = co_await dingtalk_reply_manager(state);
    co_return now == card_channel_;
  }

  // A turn begun as its channel switched answers in a card all the same: the old channel finishes the card
  // it made, else deliver_again makes it on the channel that runs, under the key the turn's card was made
  // under, so the chat shows one card however far the old channel got.
  bool answers_in_card() const override { return card_prepared_ || card_after_switch_; }
  // Its text goes through the session webhook of the message it answers (the batch's last).
  bool answer_names_its_message() const override { return true; }
  async::Task<std::optional<bool>> deliver_again(std::shared_ptr<WebApiState> state,
                                                 runtime::pending::PendingChatRequest request,
                                                 runtime::events::ImReplyTarget target, std::string answer,
                                                 bool send_failed) override {
    if (send_failed)
      co_return co_await deliver_dingtalk_answer_again(state, std::move(request), std::move(target),
                                                       std::move(answer));
    if (!card_prepared_) co_return std::nullopt;
    std::shared_ptr<im::dingtalk::ReplyManager> channel_now = co_await dingtalk_reply_manager(state);
    // The streamed card lost its start with the old channel: the whole answer finishes it.
    if (channel_now == card_channel_) co_return std::nullopt;
    co_return co_await deliver_dingtalk_answer_again(state, std::move(request), std::move(target),
                                                     std::move(answer));
  }

 private:
  std::shared_ptr<im::shared::ImConnector> connector_;
  std::string session_id_;
  bool webhook_route_ = false;
  bool card_prepared_ = false;
  bool card_after_switch_ = false;
  std::shared_ptr<im::dingtalk::ReplyManager> card_channel_;
  SuppressedStreamClaim claim_;
};

// DingTalk forgot the chat's webhook with the stop: the notice goes as the AI card a restored turn would
// have answered in, addressed from the item's own metadata.
async::Task<ImInterruptedNotice> dingtalk_interrupted_notice(
    std::shared_ptr<WebApiState> state, std::shared_ptr<im::shared::ImConnector> connector,
    runtime::events::ImReplyTarget target, runtime::events::PendingItem item, bool card_failed) {
  (void)co_await adopt_dingtalk_route(connector, target.session_id, target.external_conversation_key,
                                      item.message_metadata);
  auto indicators = im_turn_indicators(*state, kDingtalk);
  runtime::pending::PendingChatRequest request =
      runtime::pending::chat_request_for_item(target.session_id, item);
  // The lost turn's card settled from its delivery records alone.
  if (auto card = im::shared::delivery_of(item.message_metadata, im::shared::DeliveryKind::Card)) {
    const auto finish = im::shared::delivery_of(item.message_metadata, im::shared::DeliveryKind::Finish);
    const im::shared::Settlement settlement =
        im::shared::settle_record(*card, im::shared::im_platform_descriptor(kDingtalk).delivery);
    // The end the turn had given the card, when its finish was cut or refused: it again, not the notice.
    std::optional<std::string> end;
    if (finish && finish->key == card->key && !im::shared::counts_as_told(*finish)) end = finish->text;
    // DingTalk refused to finish the card in place on an earlier try: the end goes as a post of its own.
    if (card_failed) co_return ImInterruptedNotice{false, false, true, std::move(end)};
    bool carded = false;
    if (settlement == im::shared::Settlement::FinishInPlace) {
      // DingTalk took it under this id: it stands in the chat, finished in place (never made again).
      if (auto manager = co_await dingtalk_reply_manager(state)) {
        std::optional<im::dingtalk::DingtalkCardTarget> to;
        if (auto found = dingtalk_card_target(request))
          to = im::dingtalk::DingtalkCardTarget{
              found->group ? im::dingtalk::DingtalkCardTarget::Kind::Group
                           : im::dingtalk::DingtalkCardTarget::Kind::Private,
              found->id};
        carded = co_await im::dingtalk::adopt_dingtalk_card(manager, target.session_id, item.id, std::move(to),
                                                           card->platform_id);
      }
    } else if (settlement == im::shared::Settlement::SendAgainUnderKey && indicators) {
      // Its answer was never read: delivered again under its key, which shows one card.
      carded = co_await indicators->prepare_card(request);
    }
    // A card finished in place that DingTalk refuses to finish is left for a post of its own (leftover).
    co_return ImInterruptedNotice{carded, carded, !carded, std::move(end)};
  }
  // Each lost message is told in its own card: the card its batch answered in is the one of the message it
  // was made for. A whole streamed answer finishes the card it streamed into, its batch's.
  if (request.message_metadata && request.message_metadata->is_object() &&
      !noted_streamed_answer(item.message_metadata, item.id))
    request.message_metadata->erase(kDingtalkCardKey);
  bool carded = false;
  if (indicators && dingtalk_card_target(request)) carded = co_await indicators->prepare_card(request);
  // The card is addressed by its id: a stop before DingTalk answered its finish leaves the item for the next
  // start, which finishes the same card again (it shows once). Without a card, nothing the lost turn
  // streamed can be finished: its whole answer goes through the message's session webhook.
  co_return ImInterruptedNotice{carded, false, !carded};
}

}  // namespace

std::optional<DingtalkMessageWebhook> dingtalk_message_webhook_of(
    const std::optional<nlohmann::json>& metadata) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  auto target = metadata->find("dingtalkReplyTarget");
  if (target == metadata->end() || !target->is_object()) return std::nullopt;
  auto webhook = target->find(kDingtalkSessionWebhookKey);
  auto expires = target->find(kDingtalkSessionWebhookExpiresKey);
  if (webhook == target->end() || !webhook->is_string() || webhook->get<std::string>().empty())
    return std::nullopt;
  if (expires == target->end() || !expires->is_number_integer()) return std::nullopt;
  DingtalkMessageWebhook found;
  const nlohmann::json::json_pointer message_id("/source/messageId");
  if (metadata->contains(message_id) && metadata->at(message_id).is_string())
    found.message_id = metadata->at(message_id).get<std::string>();
  found.webhook = webhook->get<std::string>();
  found.valid_until =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(expires->get<std::int64_t>()));
  return found;
}

std::optional<std::string> dingtalk_session_webhook_of(const std::optional<nlohmann::json>& metadata,
                                                       std::chrono::system_clock::time_point now) {
  auto found = dingtalk_message_webhook_of(metadata);
  if (!found || found->valid_until <= now) return std::nullopt;
  return std::move(found->webhook);
}

std::optional<std::string> dingtalk_card_key_of(const runtime::pending::PendingChatRequest& request) {
  auto keyed = [](const std::optional<nlohmann::json>& metadata) -> std::optional<std::string> {
    auto card = im::shared::delivery_of(metadata, im::shared::DeliveryKind::Card);
    if (!card || card->key.empty()) return std::nullopt;
    return card->key;
  };
  if (request.queued_batch)
    for (const auto& item : *request.queued_batch)
      if (auto key = keyed(item.message_metadata)) return key;
  return keyed(request.message_metadata);
}

bool dingtalk_outcome_on_record(const std::optional<nlohmann::json>& metadata) {
  using im::shared::DeliveryKind;
  const auto card = im::shared::delivery_of(metadata, DeliveryKind::Card);
  const auto finish = im::shared::delivery_of(metadata, DeliveryKind::Finish);
  // Only the end of the card the record names: an earlier card of the turn (closed with a question) is not
  // its outcome.
  if (card && finish && finish->key == card->key && im::shared::counts_as_told(*finish)) return true;
  const auto text = im::shared::delivery_of(metadata, DeliveryKind::Text);
  return text && im::shared::counts_as_told(*text);
}

std::string dingtalk_card_run_of(const runtime::pending::PendingChatRequest& request) {
  auto noted = [](const std::optional<nlohmann::json>& metadata) -> std::optional<std::string> {
    if (!metadata || !metadata->is_object()) return std::nullopt;
    auto it = metadata->find(kDingtalkCardKey);
    if (it == metadata->end() || !it->is_object()) return std::nullopt;
    auto run = it->find("runId");
    if (run == it->end() || !run->is_string() || run->get<std::string>().empty()) return std::nullopt;
    return run->get<std::string>();
  };
  if (request.queued_batch)
    for (const auto& item : *request.queued_batch)
      if (auto run = noted(item.message_metadata)) return *run;
  if (auto run = noted(request.message_metadata)) return *run;
  return request.message_id;
}

std::optional<DingtalkCardTarget> dingtalk_card_target(const runtime::pending::PendingChatRequest& request) {
  if (!request.message_metadata) return std::nullopt;
  const nlohmann::json::json_pointer pointer("/dingtalkReplyTarget/conversationType");
  if (!request.message_metadata->contains(pointer) || !request.message_metadata->at(pointer).is_string())
    return std::nullopt;
  const std::string kind = request.message_metadata->at(pointer).get<std::string>();
  if (kind == "group") {
    const auto* binding = im_binding(request);
    if (binding && binding->platform == kDingtalk && !binding->target.external_conversation_key.empty())
      return DingtalkCardTarget{true, binding->target.external_conversation_key};
  } else if (kind == "private") {
    const auto* origin = std::get_if<runtime::events::turn_origin::Im>(&request.origin);
    if (origin && origin->platform == kDingtalk && origin->sender_id && !origin->sender_id->empty())
      return DingtalkCardTarget{false, *origin->sender_id};
  }
  return std::nullopt;
}

ImTurnHooks dingtalk_turn_hooks() {
  ImTurnHooks hooks;
  hooks.interrupted_notice = dingtalk_interrupted_notice;
  hooks.outcome_in_chat = dingtalk_outcome_on_record;
  hooks.dispatch_with_suppression = true;
  hooks.drains_forwarding = true;
  hooks.make_turn_part = [](std::shared_ptr<im::shared::ImConnector> connector, std::string session_id) {
    std::unique_ptr<ImTurnPart> part =
        std::make_unique<DingtalkTurnPart>(std::move(connector), std::move(session_id));
    return part;
  };
  return hooks;
}

}  // namespace tarvo::web_api
