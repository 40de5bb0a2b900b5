#pragma once
// The common check of a tool call (non-empty id and name, arguments a JSON object) and the reader of stored
// tool calls in their flat and nested (OpenAI wire) shapes.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "llm/model_request.h"

namespace tarvo::llm {

// The call with id and name trimmed, or the text of the first check that fails.
tl::expected<ToolCall, std::string> parse_tool_call_arguments(ToolCall call);

// A validated call from a stored tool call, or none.
std::optional<ToolCall> tool_call_from_json(const nlohmann::json& value);

// The JSON value `text` holds, or the text itself as a JSON string when it is not JSON.
nlohmann::json parse_json_or_keep_string(std::string_view text);

}  // namespace tarvo::llm
