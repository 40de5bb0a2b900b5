#include "web_api/channels/feishu/feishu_forwarding.h"

#include "common/async/task.h"
#include "connector/im/feishu/connector.h"
#include "connector/im/feishu/interactive.h"
#include "connector/im/feishu/open_api.h"
#include "connector/im/shared/interaction_prompt.h"
#include "connector/im/shared/pending_answer.h"
#include "logging/logging.h"
#include "web_api/channels/forward_drain.h"

namespace tarvo::web_api {

namespace im = connector::im;
namespace feishu = connector::im::feishu;

namespace {

constexpr const char* kTarget = "app_lib::web_api::channels::feishu";

std::optional<std::string> text_member(const nlohmann::json& payload, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The card attempt of a permission request or a question; on failure the prompt goes out as text once.
async::Task<im::shared::ConnectorResult<void>> forward_prompt(
    HostEvent event, std::string conversation, std::shared_ptr<im::feishu::FeishuConnector> connector) {
  const bool permission = event.name == "permission:ask";
  auto text = im::shared::render_interaction_prompt_text(event.name, event.payload);
  if (!text) {
    TLOG_WARN(kTarget, "[web-api] Feishu {} event missing required fields session={}",
              permission ? "pending" : "interaction", conversation);
    co_return im::shared::ConnectorResult<void>{};
  }
  auto id = text_member(event.payload, permission ? "toolCallId" : "interactionId");
  if (!id || id->empty()) {
    TLOG_WARN(kTarget, "[web-api] Feishu {} event missing {} session={}",
              permission ? "permission" : "interaction", permission ? "toolCallId" : "interactionId",
              conversation);
    co_return im::shared::ConnectorResult<void>{};
  }
  im::shared::ConnectorResult<void> attempt;
  auto target = co_await connector->session_target(conversation);
  if (!target) {
    attempt = tl::unexpected(
        im::shared::ConnectorError::fatal("FeishuConnector has no session target for " + conversation));
  } else {
    nlohmann::json card;
    if (permission) {
      card = feishu::build_feishu_permission_card(*text, conversation, *id, target->sender_open_id);
    } else {
      auto it = event.payload.find("payload");
      auto questions =
          im::shared::parse_pending_questions(it == event.payload.end() ? nlohmann::json(nullptr) : *it);
      card = feishu::build_feishu_question_card(conversation, *id, target->sender_open_id,
                                                feishu::to_feishu_form_questions(questions));
    }
    auto streamer = co_await connector->card_streamer();
    auto sent = co_await feishu::create_and_deliver_card(std::move(card), streamer, *target);
    if (!sent) {
      attempt = tl::unexpected(im::shared::ConnectorError::transient(
          std::string(permission ? "feishu permission card: " : "feishu question card: ") +
          sent.error().full_text()));
    } else {
      auto guard = co_await connector->pending_cards_lock.lock();
      (permission ? connector->pending_permission_cards : connector->pending_question_cards)[*id] =
          sent->card_id;
    }
  }
  if (attempt) co_return attempt;
  TLOG_WARN(kTarget, "[web-api] Feishu {} card failed, falling back to text: {}",
            permission ? "permission" : "question", attempt.error().debug());
  // Named before the await: g++ 12 mishandles converted temporaries inside co_await.
  runtime::events::ImReplyTarget reply{conversation, ""};
  im::shared::OutboundMessage prompt = im::shared::outbound::Text{std::move(*text)};
  co_return co_await connector->send(std::move(reply), std::move(prompt));
}

// A handled request's card becomes the small green card that says so.
async::Task<im::shared::ConnectorResult<void>> resolve_card(
    HostEvent event, std::shared_ptr<im::feishu::FeishuConnector> connector) {
  const bool permission = event.name == "permission:resolved";
  auto id = text_member(event.payload, permission ? "toolCallId" : "interactionId");
  if (!id || id->empty()) co_return im::shared::ConnectorResult<void>{};
  std::optional<std::string> card_id;
  {
    auto guard = co_await connector->pending_cards_lock.lock();
    auto& table = permission ? connector->pending_permission_cards : connector->pending_question_cards;
    if (auto it = table.find(*id); it != table.end()) {
      card_id = it->second;
      table.erase(it);
    }
  }
  if (!card_id) co_return im::shared::ConnectorResult<void>{};
  auto card = permission ? feishu::build_feishu_resolved_card("权限请求已处理", "已在 Tarvel中处理。")
                         : feishu::build_feishu_resolved_card("回答已提交", "回答已在 Tarvel中提交。");
  auto streamer = co_await connector->card_streamer();
  auto updated = co_await feishu::cardkit_full_update(streamer, *card_id, std::move(card));
  if (!updated)
    co_return tl::unexpected(im::shared::ConnectorError::transient(
        std::string(permission ? "feishu permission card update: " : "feishu question card update: ") +
        updated.error().full_text()));
  co_return im::shared::ConnectorResult<void>{};
}

}  // namespace

async::Task<void> forward_feishu_event(HostEvent event,
                                       std::shared_ptr<im::feishu::FeishuConnector> connector,
                                       std::shared_ptr<ReplySuppressionSet> streamed,
                                       std::shared_ptr<im::feishu::FeishuSharedState> shared) {
  if (!event.payload.is_object()) co_return;
  auto conversation = text_member(event.payload, "conversationId");
  if (!conversation || conversation->empty()) co_return;
  if (!co_await connector->session_target(*conversation)) co_return;  // not a conversation of this channel
  // Each turn's card is its own, by its run: a turn that starts as another ends never streams into, finishes
  // or re-opens the other's card.
  const std::string run_id = text_member(event.payload, "runId").value_or(std::string());
  // The turn's typing reaction goes with its first event.
  if (auto run = text_member(event.payload, "runId");
      shared && run && !run->empty() &&
      (event.name == "streaming:delta" || event.name == "streaming:done" || event.name == "streaming:error" ||
       event.name == "permission:ask" || event.name == "interaction:required"))
    co_await feishu::feishu_clear_thinking(shared, *conversation, *run);
  const runtime::events::ImReplyTarget target{*conversation, ""};
  im::shared::ConnectorResult<void> outcome;
  // Every message is named before its send: g++ 12 mishandles converted temporaries inside co_await.
  std::optional<im::shared::OutboundMessage> message;
  std::optional<std::string> carried;  // a delta given to the card
  if (event.name == "streaming:delta") {
    auto delta = text_member(event.payload, "delta");
    if (!delta || delta->empty()) co_return;
    // The stream began on the channel this one replaced (switched off and on under the turn): its card
    // would show only this tail, and finish with it. That turn's end finishes the card with the whole
    // answer instead.
    if (streamed && !begin_suppressed_stream(*streamed, *conversation, connector.get())) co_return;
    carried = *delta;
    message = im::shared::outbound::AiCardChunk{std::move(*delta), false};
  } else if ((event.name == "streaming:done" || event.name == "streaming:error") && streamed &&
             suppressed_stream_began_elsewhere(*streamed, *conversation, connector.get())) {
    // Its end or failure is no card of this channel's either.
    end_suppressed_stream(*streamed, *conversation, false);
    co_return;
  } else if (event.name == "streaming:done") {
    message = im::shared::outbound::AiCardChunk{"", true};
  } else if (event.name == "streaming:error") {
    message = im::shared::outbound::AiCardFail{};
  } else if (event.name == "permission:ask" || event.name == "interaction:required") {
    outcome = co_await forward_prompt(event, *conversation, connector);
  } else if (event.name == "permission:resolved" || event.name == "interaction:resolved") {
    outcome = co_await resolve_card(event, connector);
  } else {
    co_return;
  }
  // The whole answer goes on file with the card's finish (its record, before the send that puts it in): a
  // stop after that never tells the chat to send again.
  if (message) outcome = co_await connector->send_for_turn(target, std::move(*message), run_id);
  // A chat the bot was removed from refuses the card for good: nothing there waits for it to go on.
  const bool taken = outcome || outcome.error().chat_refuses;
  if (carried && streamed) suppressed_stream_carried(*streamed, *conversation, *carried, taken);
  if (!outcome) TLOG_WARN(kTarget, "[web-api] Feishu reply forwarding failed: {}", outcome.error().display());
  if (event.name == "streaming:done" || event.name == "streaming:error") {
    // The card's end is the platform's to take: a refused one leaves the card streaming in the chat, and
    // the turn's item on file for the next start to tell.
    std::optional<bool> ended = co_await connector->card_stream_end(*conversation, run_id);
    const bool reached = taken && ended.value_or(true);
    if (ended && !*ended) TLOG_WARN(kTarget, "[web-api] Feishu card end not taken session={}", *conversation);
    if (streamed) co_await end_suppressed_stream_noted(streamed, *conversation, reached);
  }
}

async::Task<void> run_feishu_forwarding(async::Receiver<HostEvent> events,
                                        std::shared_ptr<im::feishu::FeishuConnector> connector,
                                        std::shared_ptr<ReplySuppressionSet> streamed,
                                        std::shared_ptr<im::feishu::FeishuSharedState> shared) {
  while (auto event = co_await events.receive())
    if (!answer_im_forward_drain(*event))
      co_await forward_feishu_event(std::move(*event), connector, streamed, shared);
}

}  // namespace tarvo::web_api
