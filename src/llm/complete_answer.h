#pragma once
// Reading a complete reply out of the gateway's JSON answer, whatever of its alternative shapes it uses.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/model_request.h"

namespace tarvo::llm {

std::vector<std::string> texts_of_content(const nlohmann::json* content);
std::optional<std::string> text_of_content_block(const nlohmann::json& block);
std::vector<ToolCall> tool_calls_of_content(const nlohmann::json* content);
bool is_tool_use_block(const nlohmann::json& block);
ToolCall tool_call_from_answer_json(const nlohmann::json& value);
std::vector<nlohmann::json> thinking_blocks_of_content(const nlohmann::json* content);

// "tool_use"/"toolUse", "max_tokens"/"length", "stop_sequence"; everything else EndTurn.
StopReason answer_stop_reason(const nlohmann::json* value);

CompleteReply reply_from_answer_json(const nlohmann::json& answer);

}  // namespace tarvo::llm
