#include "runtime/chat/chat_turn_tool_results.h"

#include <set>
#include <utility>

#include "common/async/task.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "runtime/cancellation/cancellation.h"

namespace tarvo::runtime::chat {
namespace {

constexpr const char* kLogTarget = "app_lib::runtime::chat::chat_turn_driver";

using nlohmann::json;

std::optional<std::string> durable_id_of(const json& message) {
  if (!message.is_object()) return std::nullopt;
  const char* key = message.contains("msgId") ? "msgId" : (message.contains("id") ? "id" : nullptr);
  if (!key || !message[key].is_string()) return std::nullopt;
  std::string id = message[key].get<std::string>();
  if (id.empty()) return std::nullopt;
  return id;
}

std::string debug_optional(const std::optional<std::string>& id) {
  return id ? "Some(\"" + *id + "\")" : std::string("None");
}

// The warnings live outside the coroutines: g++ 12 cannot build a coroutine frame around them.
void warn_tool_message_failed(const std::string& label, std::size_t index,
                              const std::optional<std::string>& last, const std::string& error) {
  TLOG_WARN(kLogTarget,
            "[chat_turn_driver] Failed to persist tool message {}: index={} last_persisted_id={} error={}",
            label, index, debug_optional(last), error);
}
void warn_tool_message_without_id(const std::string& label, std::size_t index) {
  TLOG_WARN(kLogTarget, "[chat_turn_driver] persisted tool message without durable id {}: index={}", label,
            index);
}
void debug_persisting_modifier(std::size_t bytes) {
  TLOG_DEBUG(kLogTarget, "[chat_turn_driver] Persisting context_modifier_message ({} chars)", bytes);
}
void warn_modifier_failed(const std::string& error) {
  TLOG_WARN(kLogTarget, "[chat_turn_driver] Failed to persist context_modifier_message: {}", error);
}
void warn_modifier_empty_id() {
  TLOG_WARN(kLogTarget,
            "[chat_turn_driver] context_modifier_message persistence returned an empty id; stopping at "
            "durable prefix");
}

}  // namespace

async::Task<DurablePrefix> persist_tool_message_batch(std::shared_ptr<ChatRuntimeHost> host,
                                                      std::string conversation_id, std::vector<json> messages,
                                                      std::string label) {
  DurablePrefix prefix;
  for (std::size_t index = 0; index < messages.size(); ++index) {
    std::vector<json> one;  // one message per host call, so the batch stops exactly where storing fails
    one.push_back(messages[index]);
    auto stored = co_await host->persist_tool_messages(conversation_id, std::move(one));
    if (!stored) {
      warn_tool_message_failed(label, index, prefix.last_durable_id, stored.error().display());
      prefix.complete = false;
      co_return prefix;
    }
    auto id = durable_id_of(messages[index]);
    if (!id) {
      warn_tool_message_without_id(label, index);
      prefix.complete = false;
      co_return prefix;
    }
    prefix.last_durable_id = std::move(id);
  }
  co_return prefix;
}

async::Task<DurablePrefix> persist_context_modifier_batch(
    std::shared_ptr<ChatRuntimeHost> host, std::string conversation_id,
    std::vector<tools::ContextModifierMessage> records) {
  DurablePrefix prefix;
  for (auto& record : records) {
    debug_persisting_modifier(record.content.size());
    auto stored =
        co_await host->persist_context_modifier_message(conversation_id, record.content, record.tool_call_id);
    if (!stored) {
      warn_modifier_failed(stored.error().display());
      prefix.complete = false;
      co_return prefix;
    }
    if (stored->empty()) {
      warn_modifier_empty_id();
      prefix.complete = false;
      co_return prefix;
    }
    prefix.last_durable_id = std::move(*stored);
  }
  co_return prefix;
}

void replace_tool_message_contents(std::vector<json>& messages,
                                   const std::map<std::string, std::string>& replacements) {
  if (replacements.empty()) return;
  for (auto& message : messages) {
    if (!message.is_object() || !message.contains("toolCallId") || !message["toolCallId"].is_string())
      continue;
    auto it = replacements.find(message["toolCallId"].get<std::string>());
    if (it != replacements.end()) message["content"] = it->second;
  }
}

void append_context_modifier_messages(std::vector<json>& messages,
                                      const std::vector<tools::ContextModifierMessage>& records) {
  for (const auto& record : records) messages.push_back(tools::build_tool_result_message_json(record));
}

std::vector<tools::ContextModifierMessage> select_context_modifiers_for_partial_batch(
    const std::vector<tools::ContextModifierMessage>& records, bool whole_batch_appended,
    const std::vector<json>& appended_tool_messages) {
  if (whole_batch_appended) return records;
  std::set<std::string> appended_ids;
  for (const auto& message : appended_tool_messages)
    if (message.is_object() && message.contains("toolCallId") && message["toolCallId"].is_string())
      appended_ids.insert(message["toolCallId"].get<std::string>());
  std::vector<tools::ContextModifierMessage> out;
  for (const auto& record : records)
    if (record.tool_call_id && appended_ids.contains(*record.tool_call_id)) out.push_back(record);
  return out;
}

std::uint8_t cancellation_reason_index(std::uint8_t cancel_byte) {
  if (cancel_byte >= 1 && cancel_byte <= 6) return static_cast<std::uint8_t>(cancel_byte - 1);
  return cancellation::kNoCancellationReasonCode;
}

std::uint8_t cancellation_byte(const cancellation::CancellationHandle& handle) {
  return handle ? handle->state.load() : std::uint8_t{0};
}

std::string tool_cancellation_text(std::uint8_t reason_index) {
  return std::string(cancellation::interrupted_tool_message(cancellation::cancellation_reason_from_code(reason_index)));
}

std::vector<json> synthesize_missing_tool_results(std::vector<json>& messages, std::uint8_t reason_index) {
  std::set<std::string> answered;
  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::optional<std::string>>> calls;
  for (const auto& message : messages) {
    if (!message.is_object() || !message.contains("role") || !message["role"].is_string()) continue;
    const std::string role = message["role"].get<std::string>();
    if (role == "tool") {
      const char* key = message.contains("toolCallId") ? "toolCallId" : "tool_call_id";
      if (message.contains(key) && message[key].is_string()) answered.insert(message[key].get<std::string>());
    } else if (role == "assistant" && message.contains("toolCalls") && message["toolCalls"].is_array()) {
      for (const auto& call : message["toolCalls"]) {
        if (!call.is_object() || !call.contains("id") || !call["id"].is_string()) continue;
        std::string id = call["id"].get<std::string>();
        if (!seen.insert(id).second) continue;
        std::optional<std::string> name;
        if (call.contains("name") && call["name"].is_string()) name = call["name"].get<std::string>();
        calls.emplace_back(std::move(id), std::move(name));
      }
    }
  }
  std::vector<json> added;
  const std::string text = tool_cancellation_text(reason_index);
  for (const auto& [id, name] : calls) {
    if (answered.contains(id)) continue;
    json message = json::object();
    message["msgId"] = "tool-" + new_uuid_v4_text();
    message["role"] = "tool";
    message["toolCallId"] = id;
    message["name"] = name.value_or("unknown_tool");
    message["content"] = text;
    message["isError"] = true;
    messages.push_back(message);
    added.push_back(std::move(message));
  }
  return added;
}

}  // namespace tarvo::runtime::chat
