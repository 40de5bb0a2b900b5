#pragma once
// The provider-neutral vocabulary of one model call: the conversation as ChatMessage values, tools, system
// blocks and the thinking setting (ModelRequest), the items a provider streams back (StreamEvent) and the
// reply of a call that is not streamed (CompleteReply).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record_spec.h"
#include "llm/multimodal_blocks.h"

namespace tarvo::llm {

struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments;  // an object for a well-formed call

  bool operator==(const ToolCall&) const = default;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("ToolCall", field("id", &ToolCall::id), field("name", &ToolCall::name),
                         field("arguments", &ToolCall::arguments));
  }
};

struct ChatMessage {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
  bool is_error = false;
  std::optional<std::string> name;
  std::optional<std::string> thinking;
  std::optional<std::vector<nlohmann::json>> thinking_blocks;
  std::optional<AnthropicMultimodalTurn> multimodal_turn;

  // A message with every optional member absent.
  static ChatMessage make(std::string role, std::string content);

  bool operator==(const ChatMessage&) const = default;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("ChatMessage", field("role", &ChatMessage::role),
                         field("content", &ChatMessage::content),
                         field("toolCalls", &ChatMessage::tool_calls).skip_if_none(),
                         field("toolCallId", &ChatMessage::tool_call_id).skip_if_none(),
                         field("isError", &ChatMessage::is_error).or_default(),
                         field("name", &ChatMessage::name).skip_if_none(),
                         field("thinking", &ChatMessage::thinking).skip_if_none(),
                         field("thinkingBlocks", &ChatMessage::thinking_blocks).skip_if_none(),
                         field("anthropicMultimodalTurn", &ChatMessage::multimodal_turn).skip_if_none());
  }
};

struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;
};

struct SystemBlock {
  std::string text;
  bool cache = false;
};

struct ThinkingMode {
  enum class Kind { Adaptive, Enabled, Disabled };
  Kind kind = Kind::Adaptive;
  std::uint32_t budget_tokens = 0;  // only for Enabled

  static ThinkingMode adaptive() { return {Kind::Adaptive, 0}; }
  static ThinkingMode enabled(std::uint32_t budget) { return {Kind::Enabled, budget}; }
  static ThinkingMode disabled() { return {Kind::Disabled, 0}; }
};

struct ModelRequest {
  std::vector<ChatMessage> messages;
  std::vector<ToolDefinition> tools;
  std::optional<AnthropicMultimodalTurn> pending_multimodal_turn;
  std::optional<std::vector<SystemBlock>> system_blocks;
  std::optional<std::string> conversation_id;
  std::optional<std::string> trace_id;
  std::optional<std::string> run_id;
  ThinkingMode thinking = ThinkingMode::adaptive();
  std::uint32_t max_tokens = 0;
  float temperature = 0.7f;
  bool stream = true;
};

enum class StopReason { EndTurn, ToolUse, MaxTokens, StopSequence, Aborted };
// "EndTurn", "ToolUse", ... as log lines write them.
std::string_view stop_reason_name(StopReason reason);

// One item of a provider stream.
struct StreamEvent {
  struct TextDelta {
    std::string text;
  };
  struct ThinkingDelta {
    std::string text;
  };
  struct ThinkingBlock {
    nlohmann::json block;
  };
  struct ToolCall {
    llm::ToolCall call;
  };
  struct Done {
    StopReason stop_reason = StopReason::EndTurn;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::optional<std::uint32_t> cache_read_tokens;
    std::optional<std::uint32_t> cache_write_tokens;
  };
  struct Notice {
    nlohmann::json value;
  };
  struct Error {
    std::string text;
  };
  struct Other {};

  std::variant<TextDelta, ThinkingDelta, ThinkingBlock, ToolCall, Done, Notice, Error, Other> value;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

struct CompleteReply {
  std::string text;
  std::vector<nlohmann::json> thinking_blocks;
  std::vector<ToolCall> tool_calls;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint32_t> cache_read_tokens;
  std::optional<std::uint32_t> cache_write_tokens;
  StopReason stop_reason = StopReason::EndTurn;
};

// True when `bytes` holds a byte other than an ASCII letter, digit, "_" or "-" (false for "").
bool has_invalid_id_char(std::string_view bytes);

}  // namespace tarvo::llm
