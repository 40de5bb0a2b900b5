#pragma once
// The provider-neutral vocabulary of one model call: the conversation as ChatMessage values, tools, system
// blocks and the thinking setting (ModelRequest), the items a provider streams back (StreamEvent) and the
// reply of a call that is not streamed (CompleteReply).
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record_decl.h"
#include "common/shared_json.h"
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

// The conversation of one model call, shared rather than copied: copies of a History (a request handed to
// each retry or provider attempt) point at one immutable vector. The few messages a call adds around the
// caller's history (its system prompt, a leading user text) and the one it changes (the turn's images) are
// held beside the shared vector, so building the request leaves the caller's vector untouched.
class History {
 public:
  using Messages = std::vector<ChatMessage>;

  History();
  History(Messages messages);  // NOLINT: a vector becomes the shared history it is moved into
  History(std::initializer_list<ChatMessage> messages);

  std::size_t size() const { return body_->size() + inserted_.size(); }
  bool empty() const { return size() == 0; }
  const ChatMessage& operator[](std::size_t index) const;
  const ChatMessage& front() const { return (*this)[0]; }
  const ChatMessage& back() const { return (*this)[size() - 1]; }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ChatMessage;
    using difference_type = std::ptrdiff_t;
    using pointer = const ChatMessage*;
    using reference = const ChatMessage&;
    const_iterator() = default;
    const_iterator(const History* owner, std::size_t index) : owner_(owner), index_(index) {}
    reference operator*() const { return (*owner_)[index_]; }
    pointer operator->() const { return &(*owner_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      auto before = *this;
      ++index_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }
    std::size_t index() const { return index_; }

   private:
    const History* owner_ = nullptr;
    std::size_t index_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // The shared vector under the additions; two histories with the same one share their messages.
  std::shared_ptr<const Messages> shared() const { return body_; }
  // Puts a message at `index` of the visible sequence without touching the shared vector.
  void insert(std::size_t index, ChatMessage message);
  void insert(const_iterator where, ChatMessage message) { insert(where.index(), std::move(message)); }
  // Replaces the message at `index`; a shared message is shadowed, not written.
  void replace(std::size_t index, ChatMessage message);
  // Appends at the end; the shared vector is cloned first when another history still reads it.
  void push_back(ChatMessage message);
  // The visible sequence as one vector of its own.
  Messages to_vector() const;

  bool operator==(const History& other) const;

 private:
  struct Inserted {
    std::size_t before;  // position in the shared vector this message stands in front of
    ChatMessage message;
  };
  struct Replaced {
    std::size_t at;  // position in the shared vector
    ChatMessage message;
  };
  // Where visible `index` lies: an inserted message (first) or a position in the shared vector (second).
  std::pair<const Inserted*, std::size_t> locate(std::size_t index) const;

  std::shared_ptr<Messages> body_;
  std::vector<Inserted> inserted_;  // in visible order
  std::vector<Replaced> replaced_;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  // Shared with the registry's entry: a turn's request does not copy a schema tree.
  SharedJson parameters;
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
  History messages;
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
// "end_turn", "tool_use", ...: as the wire and the stored turn records write them.
inline auto json_enum(StopReason) {
  using R = StopReason;
  return tarvo::enum_names<R>({{R::EndTurn, "end_turn"},
                               {R::ToolUse, "tool_use"},
                               {R::MaxTokens, "max_tokens"},
                               {R::StopSequence, "stop_sequence"},
                               {R::Aborted, "aborted"}});
}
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
