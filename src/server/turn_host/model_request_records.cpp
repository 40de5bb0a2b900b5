/*
 * Decodes JSON values into the llm types of a model request by way of private record structs,
 * whose json_record() binds each JSON key to a member. A reader decodes the record, passes a
 * decoding error on as its own, and moves the members into the llm type. System prompt blocks are
 * the exception: they are picked out by hand, and an unsuitable value is dropped without an error.
 */
#include "server/turn_host/model_request_records.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_record.h"
#include "common/unicode.h"

namespace tarvo::server::turn_host {

namespace {

// parameters stays raw JSON, so the schema inside it is carried along without being interpreted
// here.
struct ToolDefinitionRecord {
  std::string name;
  std::string description;
  nlohmann::json parameters;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("ToolDefinition", field("name", &ToolDefinitionRecord::name),
                         field("description", &ToolDefinitionRecord::description),
                         field("parameters", &ToolDefinitionRecord::parameters));
  }
};

// The turn with every key required (the gateway's own record defaults them).
struct MultimodalTurnRecord {
  // These keys are snake case while those of ChatMessageRecord are camel case; the strings in each
  // json_record() are the input format and cannot be unified without rejecting or losing data. The
  // zero initialisers do not make the counts optional, as no field is marked or_default().
  std::vector<llm::AnthropicContentBlock> image_blocks;
  std::uint64_t image_count = 0;
  std::uint64_t image_bytes_total = 0;
  std::uint64_t degraded_count = 0;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("AnthropicMultimodalTurn",
                         field("image_blocks", &MultimodalTurnRecord::image_blocks),
                         field("image_count", &MultimodalTurnRecord::image_count),
                         field("image_bytes_total", &MultimodalTurnRecord::image_bytes_total),
                         field("degraded_count", &MultimodalTurnRecord::degraded_count));
  }
};

// role and content are required. isError is marked or_default(), so a message without it reads as
// not an error. The key "anthropicMultimodalTurn" is deliberately no field here;
// chat_message_from_value reads it separately with its own stricter record.
struct ChatMessageRecord {
  std::string role;
  std::string content;
  std::optional<std::vector<llm::ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> name;
  bool is_error = false;
  std::optional<std::string> thinking;
  std::optional<std::vector<nlohmann::json>> thinking_blocks;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("ChatMessage", field("role", &ChatMessageRecord::role),
                         field("content", &ChatMessageRecord::content),
                         field("toolCalls", &ChatMessageRecord::tool_calls).skip_if_none(),
                         field("toolCallId", &ChatMessageRecord::tool_call_id).skip_if_none(),
                         field("name", &ChatMessageRecord::name).skip_if_none(),
                         field("isError", &ChatMessageRecord::is_error).or_default(),
                         field("thinking", &ChatMessageRecord::thinking).skip_if_none(),
                         field("thinkingBlocks", &ChatMessageRecord::thinking_blocks).skip_if_none());
  }
};

}  // namespace

Result<llm::ToolDefinition> tool_definition_from_value(const nlohmann::json& value) {
  auto record = tarvo::decode<ToolDefinitionRecord>(value);
  if (!record) return fail(record.error());
  return llm::ToolDefinition{std::move(record->name), std::move(record->description),
                             std::move(record->parameters)};
}

std::optional<SystemPromptBlock> system_prompt_block_from_value(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto text = value.find("text");
  if (text == value.end() || !text->is_string()) return std::nullopt;
  const auto& s = text->get_ref<const std::string&>();
  // Trimming serves the blank test alone: " a " is kept with its spaces, while a text of spaces
  // gives no block.
  if (unicode::trim(s).empty()) return std::nullopt;
  // Presence alone sets the mark, so "cache_control": null also counts as cached.
  return SystemPromptBlock{s, value.contains("cache_control")};
}

// The result has two levels: a failure means the value was malformed, a success holding an empty
// optional means there is no turn. Callers have to check the outer level first.
Result<std::optional<llm::AnthropicMultimodalTurn>> multimodal_turn_from_value(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<llm::AnthropicMultimodalTurn>();
  auto record = tarvo::decode<MultimodalTurnRecord>(value);
  if (!record) return fail(record.error());
  llm::AnthropicMultimodalTurn turn;
  // The three counts are taken over as given and not compared with the number of blocks.
  turn.image_blocks = std::move(record->image_blocks);
  turn.image_count = record->image_count;
  turn.image_bytes_total = record->image_bytes_total;
  turn.degraded_count = record->degraded_count;
  return std::optional<llm::AnthropicMultimodalTurn>(std::move(turn));
}

Result<llm::ChatMessage> chat_message_from_value(const nlohmann::json& value) {
  auto record = tarvo::decode<ChatMessageRecord>(value);
  if (!record) return fail(record.error());
  // make() receives role and content; the remaining members are assigned one by one, so a field
  // added to ChatMessageRecord also needs a line here to reach the message.
  llm::ChatMessage message = llm::ChatMessage::make(std::move(record->role), std::move(record->content));
  message.tool_calls = std::move(record->tool_calls);
  message.tool_call_id = std::move(record->tool_call_id);
  message.name = std::move(record->name);
  message.is_error = record->is_error;
  message.thinking = std::move(record->thinking);
  message.thinking_blocks = std::move(record->thinking_blocks);
  // A missing key and an explicit null both succeed. A malformed turn fails the whole message, so
  // the images are not dropped unnoticed.
  if (auto turn = value.find("anthropicMultimodalTurn"); turn != value.end()) {
    auto read = multimodal_turn_from_value(*turn);
    if (!read) return fail(read.error());
    message.multimodal_turn = std::move(*read);
  }
  return message;
}

}  // namespace tarvo::server::turn_host
