// The host events of Telegram conversations into their chats: streamed text into the connector's draft,
// the end or failure of the reply, permission questions as approval cards, questions as plain text; the
// chat's typing stops after each event that ends or pauses the run.
#include "common/async/task.h"
#include "common/unicode.h"
#include "connector/im/shared/interaction_prompt.h"
#include "logging/logging.h"
#include "web_api/channels/telegram/telegram_channel.h"

namespace tarvo::web_api {

namespace im = connector::im;
namespace tg = connector::im::telegram;

namespace {

constexpr const char* kTarget = "app_lib::web_api";
constexpr const char* kDefaultTool = "工具调用";
constexpr const char* kDefaultMessage = "此操作需要你的确认后才能继续。";

std::optional<std::string> trimmed_member(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  std::string value(unicode::trim(it->get_ref<const std::string&>()));
  if (value.empty()) return std::nullopt;
  return value;
}

bool is_terminal(const std::string& name) {
  return name == "streaming:done" || name == "streaming:error" || name == "permission:ask" ||
         name == "interaction:required";
}

async::Task<im::shared::ConnectorResult<void>> send_approval_ask(std::shared_ptr<tg::TelegramConnector> connector,
                                                         std::string conversation_id, std::string run_id,
                                                         std::string tool_call_id, std::string text) {
  auto route = co_await connector->chat_route(conversation_id);
  if (!route) co_return tl::unexpected(im::shared::ConnectorError::transient(tg::kTelegramChatIdMissing));
  tg::PendingApproval entry;
  entry.session_id = conversation_id;
  entry.run_id = run_id;
  entry.ask_id = tool_call_id;
  entry.interaction_id = tool_call_id;
  auto sent = co_await tg::send_approval_card(connector->approvals(), route->chat_id, route->user_id,
                                              std::move(text), std::move(entry));
  if (!sent)
    co_return tl::unexpected(im::shared::ConnectorError::transient(tg::telegram_api_error_text(sent.error())));
  co_return im::shared::ConnectorResult<void>{};
}

}  // namespace

std::optional<std::string> telegram_permission_text(const nlohmann::json& payload) {
  if (!trimmed_member(payload, "runId") || !trimmed_member(payload, "toolCallId")) return std::nullopt;
  const std::string tool = trimmed_member(payload, "toolName").value_or(kDefaultTool);
  const std::string message = trimmed_member(payload, "message").value_or(kDefaultMessage);
  std::string suggestions;
  if (auto it = payload.find("suggestions"); it != payload.end() && it->is_array()) {
    for (const auto& s : *it) {
      if (!s.is_string()) continue;
      std::string_view trimmed = unicode::trim(s.get_ref<const std::string&>());
      if (trimmed.empty()) continue;
      suggestions += suggestions.empty() ? "- " : "\n- ";
      suggestions.append(trimmed);
    }
  }
  std::string text = "需要你确认后才能继续。\n\n**" + tool + "**\n" + message;
  if (!suggestions.empty()) text += "\n\n建议：\n" + suggestions;
  return text;
}

async::Task<void> forward_telegram_run_events(async::Receiver<HostEvent> events,
                                              std::shared_ptr<tg::TelegramConnector> connector) {
  while (auto event = co_await events.receive()) {
    if (!event->payload.is_object()) continue;
    auto id = event->payload.find("conversationId");
    if (id == event->payload.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    const std::string conversation_id = id->get<std::string>();
    const bool terminal = is_terminal(event->name);
    const auto route = co_await connector->chat_route(conversation_id);
    if (!route) continue;

    const tarvo::runtime::events::ImReplyTarget target{conversation_id, ""};
    // The message is settled first and sent by one plain statement (g++ 12 mishandles temporaries of a
    // co_await inside a branch).
    std::optional<im::shared::OutboundMessage> message;
    std::optional<std::string> approval_text;
    if (event->name == "streaming:delta") {
      auto delta = event->payload.find("delta");
      if (delta == event->payload.end() || !delta->is_string() ||
          delta->get_ref<const std::string&>().empty())
        continue;
      message = im::shared::outbound::AiCardChunk{delta->get<std::string>(), false};
    } else if (event->name == "streaming:done") {
      message = im::shared::outbound::AiCardChunk{"", true};
    } else if (event->name == "streaming:error") {
      message = im::shared::outbound::AiCardFail{};
    } else if (event->name == "permission:ask") {
      approval_text = telegram_permission_text(event->payload);
      if (!approval_text) {
        TLOG_WARN(kTarget, "[web-api] Telegram permission event missing required fields session={}",
                  conversation_id);
        continue;
      }
    } else if (event->name == "interaction:required") {
      auto text = im::shared::render_interaction_prompt_text(event->name, event->payload);
      if (!text) {
        TLOG_WARN(kTarget, "[web-api] Telegram interaction event missing required fields session={}",
                  conversation_id);
        continue;
      }
      message = im::shared::outbound::Text{std::move(*text)};
    } else {
      continue;
    }
    im::shared::ConnectorResult<void> sent;
    if (message) {
      sent = co_await connector->send(target, std::move(*message));
    } else {
      const std::string run_id = *trimmed_member(event->payload, "runId");
      const std::string tool_call_id = *trimmed_member(event->payload, "toolCallId");
      sent = co_await send_approval_ask(connector, conversation_id, run_id, tool_call_id,
                                        std::move(*approval_text));
    }
    if (!sent) TLOG_WARN(kTarget, "[web-api] Telegram reply forwarding failed: {}", sent.error().display());
    if (terminal) co_await tg::stop_session_telegram_typing(connector->typing(), conversation_id);
  }
}

}  // namespace tarvo::web_api
