#include "web_api/channels/whatsapp/whatsapp_forwarding.h"

#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/channel.h"
#include "common/async/task.h"
#include "connector/im/shared/interaction_prompt.h"
#include "connector/im/whatsapp/connector.h"
#include "logging/logging.h"
#include "web_api/channels/event_fields.h"
#include "web_api/channels/forward_drain.h"
#include "web_api/channels/im_turns.h"

namespace tarvo::web_api {
namespace {

namespace im = connector::im;
constexpr const char* kTarget = "app_lib::web_api::channels::whatsapp";

}  // namespace

async::Task<void> forward_whatsapp_events(async::Receiver<HostEvent> events,
                                          std::shared_ptr<im::whatsapp::WhatsappConnector> connector,
                                          std::shared_ptr<ReplySuppressionSet> streamed,
                                          std::shared_ptr<RunningImTurns> running) {
  while (auto event = co_await events.receive()) {
    if (answer_im_forward_drain(*event)) continue;
    if (!event->payload.is_object()) continue;
    auto conversation_id = event_text_member(event->payload, "conversationId");
    if (!conversation_id) continue;
    // A turn of the channel's earlier start streams on here once its chat writes again: shown, it would
    // answer the new message with the earlier turn's reply, reactions and all.
    if (event->name.rfind("streaming:", 0) == 0 &&
        co_await im_turn_runs_elsewhere(running, *conversation_id, connector.get())) {
      TLOG_INFO(kTarget, "[web-api] WhatsApp stream of a turn on an earlier connection not shown event={} session={}",
                event->name, *conversation_id);
      continue;
    }
    auto ref = co_await connector->inbound_ref(*conversation_id);
    if (!ref) continue;
    tarvo::runtime::events::ImReplyTarget target{*conversation_id, ref->chat_jid};
    std::optional<im::shared::OutboundMessage> message;
    std::optional<std::string> carried;  // a delta given to the placeholder
    if (event->name == "streaming:delta") {
      auto delta = event_text_member(event->payload, "delta");
      if (!delta) continue;
      if (streamed) begin_suppressed_stream(*streamed, *conversation_id, connector.get());
      carried = *delta;
      message = im::shared::outbound::AiCardChunk{std::move(*delta), false};
    } else if (event->name == "streaming:done") {
      message = im::shared::outbound::AiCardChunk{"", true};
    } else if (event->name == "streaming:error") {
      message = im::shared::outbound::AiCardFail{};
    } else if (event->name == "permission:ask" || event->name == "interaction:required") {
      auto text = im::shared::render_interaction_prompt_text(event->name, event->payload);
      if (!text) {
        TLOG_WARN(kTarget, "[web-api] WhatsApp pending event missing required fields session={}",
                  *conversation_id);
        continue;
      }
      message = im::shared::outbound::Text{std::move(*text)};
    } else {
      continue;
    }
    const bool ends = event->name == "streaming:done" || event->name == "streaming:error";
    // The whole answer goes on file with the send that finishes it (the connector's delivery records).
    auto sent = co_await connector->send(std::move(target), std::move(*message));
    if (carried && streamed)
      suppressed_stream_carried(*streamed, *conversation_id, *carried, static_cast<bool>(sent));
    if (!sent) TLOG_WARN(kTarget, "[web-api] WhatsApp reply forwarding failed: {}", sent.error().display());
    // An end the platform refused (and no failure notice in its place) leaves the chat without it; a chat
    // that refuses the account gets nothing more, so nothing waits for it.
    if (ends && streamed)
      co_await end_suppressed_stream_noted(streamed, *conversation_id, told_in_chat(sent));
  }
}

}  // namespace tarvo::web_api
