/*
 * Carries waiting inbox items into a lead's turn. Draining resolves the lead's inbox, takes its
 * items and renders them as one XML block; the drain object then holds the items, the text and the
 * inbox handle together. Persisting consumes that object: it stores the text and announces the
 * message, or uses the handle to put the items back. Until the text is stored, the drain must be
 * kept, because the items are no longer in the inbox.
 */
#include "runtime/chat/lead_inbox.h"

#include <set>
#include <tuple>

#include "common/async/task.h"
#include "common/xml_text.h"
#include "logging/logging.h"
#include "runtime/agent/name_registry.h"
#include "runtime/agent/team_registries.h"
#include "runtime/chat/chat_turn_context.h"
#include "runtime/chat/team_lead_views.h"
#include "runtime/events/runtime_event.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::chat {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
constexpr const char* kLogTarget = "app_lib::runtime::chat::chat_turn_driver";

// The fields of each variant in their wire order; a field marked optional is left out when absent.
struct FieldSpec {
  const char* name;
  bool optional;
};
// The tables are function-local statics, so the returned pointers stay valid. Null marks a type
// without a compact form, which includes "text".
const std::vector<FieldSpec>* variant_fields(std::string_view type) {
  static const std::vector<FieldSpec> shutdown_request{{"reason", true}};
  static const std::vector<FieldSpec> shutdown_response{
      {"request_id", false}, {"approve", false}, {"reason", true}};
  static const std::vector<FieldSpec> plan_request{{"request_id", false}, {"plan", false}};
  static const std::vector<FieldSpec> plan_response{
      {"request_id", false}, {"approve", false}, {"feedback", true}};
  if (type == "shutdown_request") return &shutdown_request;
  if (type == "shutdown_response") return &shutdown_response;
  if (type == "plan_approval_request") return &plan_request;
  if (type == "plan_approval_response") return &plan_response;
  return nullptr;
}

// An empty string stands for failure: an unknown type, a non-object or a missing required field.
// Fields outside the table are dropped, so {"reason":null,"x":1,"type":"shutdown_request"} becomes
// {"type":"shutdown_request"}.
std::string compact_form(const json& message, std::string_view type) {
  const auto* fields = variant_fields(type);
  if (!fields || !message.is_object()) return {};
  ordered_json out;
  out["type"] = std::string(type);
  for (const auto& field : *fields) {
    const auto it = message.find(field.name);
    // Null counts as absent just for optional fields; a required field that is present but null is
    // written out as null.
    if (it == message.end() || (field.optional && it->is_null())) {
      if (!field.optional) return {};
      continue;
    }
    out[field.name] = *it;
  }
  // dump throws when a string holds invalid UTF-8; such a message gets an empty body instead of
  // ending the turn.
  try {
    return out.dump();
  } catch (const json::exception&) {
    return {};
  }
}

}  // namespace

const std::string_view kLeadInboxReminder =
    "<system-reminder>\n"
    "你刚收到的是团队成员发给 Lead 的 peer-messages。处理这些消息时必须遵守：\n"
    "- 如果原会话是中文专家团，全程只用中文串场和总结，不要输出英文 waiting/status 句。\n"
    "- 等待其他成员时不要输出英文等待说明；确需提示进度时只用一句简短中文。\n"
    "- 不要对同一个未回复成员反复 SendMessage 催促；已有一条待回复消息时，先暂停本轮。\n"
    "- 不要用普通 Agent 模拟未回复的专家；只基于真实 peer-messages 继续推进。\n"
    "- 声明的团队成员没有全部发来 peer-message 前，不要生成最终报告、最终总结或共识结论。\n"
    "</system-reminder>";

// Never rejects a message: a missing or non-string type leaves both parts empty, and an unknown
// type keeps its name with an empty body.
PeerMessageParts structured_message_parts(const json& message) {
  PeerMessageParts parts;
  if (message.is_object()) {
    const auto type = message.find("type");
    if (type != message.end() && type->is_string()) parts.variant = type->get<std::string>();
  }
  if (parts.variant == "text") {
    const auto content = message.find("content");
    if (content != message.end() && content->is_string()) parts.body = content->get<std::string>();
    return parts;
  }
  parts.body = compact_form(message, parts.variant);
  return parts;
}

std::string render_peer_messages(const std::vector<agent::InboxItem>& items) {
  std::string out = "<peer-messages>\n";
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto& item : items) {
    const auto* message = std::get_if<agent::InboxMessage>(&item);
    if (!message) continue;  // shutdowns and task notifications have no sender to render
    std::string sender = message->from.label();
    PeerMessageParts parts = structured_message_parts(message->message);
    // The key uses the unescaped parts. A repeat is left out of the text alone; it stays in the
    // items and would be requeued with them.
    if (!seen.emplace(sender, parts.variant, parts.body).second) continue;
    out += "  <peer-message from=\"";
    // Sender and body come from messages, so they are escaped to keep a "<" or a quote from
    // breaking the block's markup.
    out += escape_xml_attr(sender);
    out += "\" variant=\"";
    out += escape_xml_attr(parts.variant);
    out += "\">";
    out += escape_xml_text(parts.body);
    out += "</peer-message>\n";
  }
  out += "</peer-messages>";
  return out;
}

std::vector<json> LeadInboxDrain::model_messages() const {
  return {json{{"content", text}, {"role", "user"}},
          json{{"content", std::string(kLeadInboxReminder)}, {"isMeta", true}, {"role", "user"}}};
}

async::Task<std::optional<LeadInboxDrain>> drain_lead_inbox(LeadInboxServices services,
                                                            std::string conversation_id) {
  // Names and inboxes are both required to find the lead; the team registry is not, since a
  // missing team name falls back to "".
  if (!services.names || !services.inboxes) co_return std::nullopt;
  const std::string team = (co_await agent::get_active_team_name(services.teams, conversation_id)).value_or("");
  // Arguments of awaited calls are named first: g++ 12 may destroy a converted temporary there twice.
  const std::string lead_name = agent::kLeadAgentName;
  const auto lead = co_await services.names->resolve_agent_id_by_name(conversation_id, team, lead_name);
  if (!lead) co_return std::nullopt;
  auto inbox = co_await services.inboxes->get_agent_inbox(conversation_id, team, *lead);
  if (!inbox || !*inbox) co_return std::nullopt;
  // From here on the items live in this coroutine, and later in the drain, so a caller that drops
  // the drain loses them.
  std::vector<agent::InboxItem> items = co_await agent::drain_agent_inbox(*inbox);
  if (items.empty()) co_return std::nullopt;

  LeadInboxDrain drain;
  // Rendering has to come before the next line, which moves the items away.
  drain.text = render_peer_messages(items);
  drain.items = std::move(items);
  drain.inbox = std::move(*inbox);
  TLOG_INFO(kLogTarget, "[chat_turn_driver] drained {} peer message(s) into Lead's next user message",
            drain.items.size());
  auto entry = logging::telemetry::diagnostic_entry_new("turn.lead_inbox.drained");
  entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), conversation_id);
  entry.ok = true;
  // The count covers the drained items, including those that rendering skipped, so it can exceed
  // the lines in the block.
  entry = logging::telemetry::diagnostic_entry_with_payload(std::move(entry), json{{"count", drain.items.size()}});
  if (const auto home = storage::registered_data_home_dir_if_any())
    logging::telemetry::record_diagnostic(*home, std::move(entry));
  co_return drain;
}

// A null inbox or an empty list is a no-op, so callers need no check of their own.
async::Task<void> requeue_peer_messages(std::shared_ptr<agent::AgentInbox> inbox, std::vector<agent::InboxItem> items) {
  if (!inbox || items.empty()) co_return;
  co_await agent::requeue_inbox_messages(std::move(inbox), std::move(items));
}

async::Task<Result<std::string>> persist_lead_inbox(std::shared_ptr<ChatRuntimeHost> host, events::EventBus bus,
                                                    std::string conversation_id, std::string run_id,
                                                    LeadInboxDrain drain) {
  std::vector<ChatAttachmentRef> attachments;
  std::optional<events::ReasoningMode> reasoning_mode;
  std::optional<std::string> client_message_id;
  std::optional<json> metadata;
  auto stored =
      co_await host->persist_user_message(conversation_id, drain.text, std::move(attachments), reasoning_mode,
                                          std::move(client_message_id), std::move(metadata));
  // An empty id is treated like a failed store: without an id there is nothing to announce. The
  // requeue is awaited before the error is returned, so the inbox is whole again when the caller
  // sees it.
  if (!stored || stored->empty()) {
    co_await requeue_peer_messages(std::move(drain.inbox), std::move(drain.items));
    if (!stored)
      co_return tl::unexpected(Error("failed to persist peer messages: " + stored.error().display()));
    co_return tl::unexpected(Error("peer message persistence returned an empty message id"));
  }
  events::event::MessagePersisted persisted;
  persisted.message_id = *stored;
  persisted.role = "user";
  persisted.content = build_user_message_record(drain.text, {}, std::nullopt);
  events::RuntimeEvent converted(std::move(persisted));
  events::RuntimeEventEnvelope envelope = events::build_runtime_event_envelope(conversation_id, run_id, std::move(converted));
  // By now the message is stored, so a failed announcement is just logged. Returning an error or
  // requeueing here would deliver the same messages twice.
  if (auto st = co_await events::emit_runtime_event(std::move(bus), std::move(envelope)); !st)
    TLOG_WARN(kLogTarget, "[chat_turn_driver] emit MessagePersisted for peer-messages failed: {}",
              st.error().message());
  co_return std::move(*stored);
}

}  // namespace tarvo::runtime::chat
