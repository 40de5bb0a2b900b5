#pragma once
// The typed records a model step makes of the JSON values the turn driver hands it: messages, tool
// definitions, the blocks of the system message and the images of a user turn. Keys match exactly, keys
// not listed are skipped, a repeated key or a wrong type fails, a missing required key fails.
#include <optional>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "llm/model_request.h"

namespace tarvo::server::turn_host {

// One block of the system prompt with its cache mark.
using SystemPromptBlock = llm::SystemBlock;

Result<llm::ToolDefinition> tool_definition_from_value(const nlohmann::json& value);
// A block for an object whose "text" is a non-blank text; cached when "cache_control" is present at all.
std::optional<SystemPromptBlock> system_prompt_block_from_value(const nlohmann::json& value);
// Null gives none.
Result<std::optional<llm::AnthropicMultimodalTurn>> multimodal_turn_from_value(const nlohmann::json& value);
Result<llm::ChatMessage> chat_message_from_value(const nlohmann::json& value);

}  // namespace tarvo::server::turn_host
