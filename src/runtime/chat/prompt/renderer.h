#pragma once
// The system prompt blocks of a turn as the content blocks of one system message, with prompt-cache marks.
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/prompts.h"

namespace tarvo::runtime::chat::prompt {

// One {"type":"text","text":...} block per block whose text is not blank, text untrimmed, in order; a
// block with any cache mark also carries "cache_control":{"type":"ephemeral"}.
std::vector<nlohmann::json> render_system_prompt_blocks(const std::vector<llm::SystemPromptPart>& blocks);

// {"role":"system","content":[blocks]}, or none when there are no blocks or every one is blank.
std::optional<nlohmann::json> render_system_message(
    const std::optional<std::vector<llm::SystemPromptPart>>& blocks);

}  // namespace tarvo::runtime::chat::prompt
