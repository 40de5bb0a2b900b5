#pragma once
// Making a round's tool results durable in the conversation under the durable-prefix rule (one message at
// a time, in order, stopping at the first that cannot be stored), and closing tool calls that a stopped
// turn left without a result with synthetic error results.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "runtime/chat/chat_turn_host.h"
#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::chat {

inline constexpr const char* kAfterToolRoundLabel = "after tool round";
inline constexpr const char* kBeforeCp3Label = "before CP-3 cancel finalizer";
inline constexpr const char* kBeforeCancelFinalizerLabel = "before cancel finalizer";
inline constexpr const char* kSyntheticResultsLabel = "for synthetic cancelled results";

struct DurablePrefix {
  std::optional<std::string> last_durable_id;
  bool complete = true;
  bool operator==(const DurablePrefix&) const = default;
};

// Stores the tool messages one by one; a host error or a message without "msgId"/"id" stops the batch.
async::Task<DurablePrefix> persist_tool_message_batch(std::shared_ptr<ChatRuntimeHost> host,
                                                      std::string conversation_id,
                                                      std::vector<nlohmann::json> messages,
                                                      std::string label);
// Stores the meta messages one by one; a host error or an empty id stops the batch.
async::Task<DurablePrefix> persist_context_modifier_batch(std::shared_ptr<ChatRuntimeHost> host,
                                                          std::string conversation_id,
                                                          std::vector<tools::ContextModifierMessage> records);

// Sets "content" of every tool message whose "toolCallId" is in the map.
void replace_tool_message_contents(std::vector<nlohmann::json>& messages,
                                   const std::map<std::string, std::string>& replacements);
void append_context_modifier_messages(std::vector<nlohmann::json>& messages,
                                      const std::vector<tools::ContextModifierMessage>& records);
// Every record when the whole batch was appended; otherwise those tied to an appended tool message.
std::vector<tools::ContextModifierMessage> select_context_modifiers_for_partial_batch(
    const std::vector<tools::ContextModifierMessage>& records, bool whole_batch_appended,
    const std::vector<nlohmann::json>& appended_tool_messages);

// The reason index of a cancellation byte: byte - 1 for 1..6, 6 (no reason) otherwise.
std::uint8_t cancellation_reason_index(std::uint8_t cancel_byte);
std::uint8_t cancellation_byte(const cancellation::CancellationHandle& handle);
std::string tool_cancellation_text(std::uint8_t reason_index);

// Appends one error result per tool call of the list that has none, in call order, and returns them.
std::vector<nlohmann::json> synthesize_missing_tool_results(std::vector<nlohmann::json>& messages,
                                                            std::uint8_t reason_index);

}  // namespace tarvo::runtime::chat
