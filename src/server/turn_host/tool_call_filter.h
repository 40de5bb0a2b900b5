#pragma once
// The tool calls of a model answer that may reach the runtime: the checks a call must pass and the
// filters that drop (and log) the others.
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "llm/model_request.h"
#include "runtime/tools/tool_context.h"

namespace tarvo::server::turn_host {

// A call with its id and name trimmed, or the text of the first rule it breaks.
using ToolCallCheck = tl::expected<llm::ToolCall, std::string>;

// The name must be 1 to 64 ASCII letters, digits, "_" or "-"; then the rules of parse_runtime_tool_call.
ToolCallCheck validate_tool_call(const llm::ToolCall& call);
// A trimmed id and name that are not empty, and arguments that are a JSON object.
tl::expected<runtime::tools::RuntimeToolCall, std::string> parse_runtime_tool_call(
    const llm::ToolCall& call, std::optional<std::string> text);

// The runtime calls of a streamed reply's validated calls, in order; each dropped call logged.
std::vector<runtime::tools::RuntimeToolCall> convert_stream_tool_calls(
    const std::vector<llm::ToolCall>& calls);
// The same for the calls of a reply that was not streamed.
std::vector<runtime::tools::RuntimeToolCall> convert_response_tool_calls(
    const std::vector<llm::ToolCall>& calls);

}  // namespace tarvo::server::turn_host
