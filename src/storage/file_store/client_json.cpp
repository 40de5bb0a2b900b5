/*
 * Turns stored messages into the JSON objects handed to a client. client_message_json picks one of
 * two shapes by role: tool messages get their payload gathered under toolResult, the others keep
 * their content and gain optional keys. Both shapes move fields out of the message, so it must not
 * be read afterwards.
 */
#include "storage/file_store/client_json.h"

#include <string>

#include "common/content_filter.h"
#include "common/json_record.h"
#include "common/unicode.h"

namespace tarvo::storage::file_store {

namespace {

// The member of an object content, or nothing when the content is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& content, const char* key) {
  if (!content.is_object()) return nullptr;
  auto it = content.find(key);
  // Points into content, so it holds only while content is unchanged. A key that is present with
  // the value null still gives a pointer, not nullptr.
  return it == content.end() ? nullptr : &*it;
}

nlohmann::json member_or_null(const nlohmann::json& content, const char* key) {
  const auto* m = member(content, key);
  return m ? *m : nlohmann::json(nullptr);
}

// The message's own text field wins; else the content's member; else null.
nlohmann::json own_or_member(const std::optional<std::string>& own, const nlohmann::json& content,
                             const char* key) {
  // An empty string that is set still wins over the content's member.
  if (own) return *own;
  return member_or_null(content, key);
}

nlohmann::json tool_message(StoredMessage& m) {
  nlohmann::json result = nlohmann::json::object();
  result["toolCallId"] = own_or_member(m.tool_call_id, m.content, "toolCallId");
  result["name"] = own_or_member(m.name, m.content, "name");
  if (const auto* inner = member(m.content, "content"))
    result["content"] = *inner;
  else
    result["content"] = member_or_null(m.content, "text");
  const auto* is_error = member(m.content, "isError");
  // The default covers only a missing key: a stored null is passed on as null.
  result["isError"] = is_error ? *is_error : nlohmann::json(false);
  if (const auto* duration = member(m.content, "durationMs")) result["durationMs"] = *duration;

  nlohmann::json out = nlohmann::json::object();
  out["id"] = std::move(m.id);
  out["conversationId"] = std::move(m.conversation_id);
  out["role"] = "tool";
  // Left empty on purpose of shape: the tool's output is in toolResult.content instead.
  out["content"] = nlohmann::json::object();
  out["createdAt"] = std::move(m.created_at);
  out["toolResult"] = std::move(result);
  return out;
}

// Replaces the assistant's `text` only when cleaning changed its length, so a clean text stays byte for byte.
void clean_assistant_text(nlohmann::json& content) {
  if (!content.is_object()) return;
  auto it = content.find("text");
  if (it == content.end() || !it->is_string()) return;
  const auto& text = it->get_ref<const std::string&>();
  std::string cleaned = strip_tool_call_markup(text);
  if (cleaned.size() != text.size()) *it = std::move(cleaned);
}

// The record as JSON, or nothing when its texts cannot be written as JSON.
std::optional<nlohmann::json> error_json(const MessageError& error) {
  // nlohmann::json accepts invalid UTF-8 when a value is built and by default throws only on dump,
  // so one bad text would spoil the writing of the whole message.
  if (!unicode::is_valid_utf8(error.message)) return std::nullopt;
  if (error.raw && !unicode::is_valid_utf8(*error.raw)) return std::nullopt;
  try {
    return nlohmann::json(encode(error));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

nlohmann::json other_message(StoredMessage& m) {
  const bool assistant = m.role == "assistant";
  // Copied before content is moved into the result below; the copy inside content stays as well.
  nlohmann::json sender = member_or_null(m.content, "sender");
  if (assistant) clean_assistant_text(m.content);

  nlohmann::json tool_calls = nullptr;
  if (assistant) {
    // A set list wins even when it is empty; the content's toolCalls then is not consulted, and
    // the key is left out below.
    if (m.tool_calls)
      tool_calls = nlohmann::json(std::move(*m.tool_calls));
    else
      tool_calls = member_or_null(m.content, "toolCalls");
  }

  nlohmann::json out = nlohmann::json::object();
  out["id"] = std::move(m.id);
  out["conversationId"] = std::move(m.conversation_id);
  out["role"] = std::move(m.role);
  out["content"] = std::move(m.content);
  out["createdAt"] = std::move(m.created_at);
  out["sender"] = std::move(sender);
  if (tool_calls.is_array() && !tool_calls.empty()) out["toolCalls"] = std::move(tool_calls);
  if (m.subtype) out["subtype"] = std::move(*m.subtype);
  if (m.compact_metadata) out["compactMetadata"] = std::move(*m.compact_metadata);
  // Tests whether the flag is set, not its value, so a stored false is written too.
  if (m.is_compact_summary) out["isCompactSummary"] = *m.is_compact_summary;
  if (m.metadata) out["metadata"] = std::move(*m.metadata);
  // An error that cannot be written is dropped, and the rest of the message still goes out.
  if (m.error)
    if (auto e = error_json(*m.error)) out["error"] = std::move(*e);
  return out;
}

}  // namespace

std::vector<nlohmann::json> message_to_client_json(std::vector<StoredMessage> messages) {
  std::vector<nlohmann::json> out;
  out.reserve(messages.size());
  for (auto& m : messages) out.push_back(client_message_json(std::move(m)));
  return out;
}

nlohmann::json client_message_json(StoredMessage&& message) {
  // Only the exact text "tool" selects the first shape; an unknown role takes the second.
  return message.role == "tool" ? tool_message(message) : other_message(message);
}

}  // namespace tarvo::storage::file_store
