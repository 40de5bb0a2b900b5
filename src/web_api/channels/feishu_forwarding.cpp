#include "web_api/channels/feishu_forwarding.h"

#include "common/async/task.h"
#include "connector/im/feishu/connector.h"
#include "connector/im/shared/interaction_prompt.h"
#include "logging.h"

namespace tarvo::web_api {

namespace im = connector::im;

namespace {

constexpr const char* kTarget = "app_lib::web_api::channels::feishu";

std::optional<std::string> text_member(const nlohmann::json& payload, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A permission request or a question as the chat's prompt text; nothing when the payload lacks its id or
// what the prompt needs.
async::Task<im::ConnectorResult<void>> forward_prompt(
    HostEvent event, std::string conversation,
    std::shared_ptr<im::feishu::FeishuConnector> connector) {
  const bool permission = event.name == "permission:ask";
  auto text = im::render_interaction_prompt_text(event.name, event.payload);
  if (!text) {
    TLOG_WARN(kTarget, "[web-api] Feishu {} event missing required fields session={}",
              permission ? "pending" : "interaction", conversation);
    co_return im::ConnectorResult<void>{};
  }
  auto id = text_member(event.payload, permission ? "toolCallId" : "interactionId");
  if (!id || id->empty()) {
    TLOG_WARN(kTarget, "[web-api] Feishu {} event missing {} session={}",
              permission ? "permission" : "interaction", permission ? "toolCallId" : "interactionId",
              conversation);
    co_return im::ConnectorResult<void>{};
  }
  // Named before the await: g++ 12 mishandles converted temporaries inside co_await.
  runtime::ImReplyTarget target{conversation, ""};
  im::OutboundMessage prompt = im::outbound::Text{std::move(*text)};
  co_return co_await connector->send(std::move(target), std::move(prompt));
}

}  // namespace

async::Task<void> forward_feishu_event(HostEvent event,
                                       std::shared_ptr<im::feishu::FeishuConnector> connector,
                                       std::shared_ptr<ReplySuppressionSet> streamed) {
  if (!event.payload.is_object()) co_return;
  auto conversation = text_member(event.payload, "conversationId");
  if (!conversation || conversation->empty()) co_return;
  if (!co_await connector->session_target(*conversation)) co_return;  // not a conversation of this channel
  const runtime::ImReplyTarget target{*conversation, ""};
  im::ConnectorResult<void> outcome;
  // Every message is named before its send: g++ 12 mishandles converted temporaries inside co_await.
  std::optional<im::OutboundMessage> message;
  if (event.name == "streaming:delta") {
    auto delta = text_member(event.payload, "delta");
    if (!delta || delta->empty()) co_return;
    if (streamed) {
      std::lock_guard lock(streamed->mutex);
      streamed->sessions.insert(*conversation);
    }
    message = im::outbound::AiCardChunk{std::move(*delta), false};
  } else if (event.name == "streaming:done") {
    message = im::outbound::AiCardChunk{"", true};
  } else if (event.name == "streaming:error") {
    message = im::outbound::AiCardFail{};
  } else if (event.name == "permission:ask" || event.name == "interaction:required") {
    outcome = co_await forward_prompt(event, *conversation, connector);
  } else {
    co_return;
  }
  if (message) outcome = co_await connector->send(target, std::move(*message));
  if (!outcome) TLOG_WARN(kTarget, "[web-api] Feishu reply forwarding failed: {}", outcome.error().display());
}

async::Task<void> run_feishu_forwarding(async::Receiver<HostEvent> events,
                                        std::shared_ptr<im::feishu::FeishuConnector> connector,
                                        std::shared_ptr<ReplySuppressionSet> streamed) {
  while (auto event = co_await events.receive())
    co_await forward_feishu_event(std::move(*event), connector, streamed);
}

}  // namespace tarvo::web_api
