/*
 * Checks the tool calls of a model answer and turns them into runtime calls.
 * parse_runtime_tool_call does the conversion; validate_tool_call puts a test of the name before
 * it, and the two list functions run it over many calls. The list functions leave the name pattern
 * to validate_tool_call.
 */
#include "server/turn_host/tool_call_filter.h"

#include "llm/sub_agent.h"
#include "logging/logging.h"
#include "server/turn_host/log_target.h"

namespace tarvo::server::turn_host {

namespace {

bool is_valid_name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A call that fails costs only itself. The result can be shorter than `calls`, so positions in the
// two lists need not match.
std::vector<runtime::tools::RuntimeToolCall> convert_calls(const std::vector<llm::ToolCall>& calls, const char* drop_line) {
  std::vector<runtime::tools::RuntimeToolCall> out;
  out.reserve(calls.size());
  for (const auto& call : calls) {
    auto parsed = parse_runtime_tool_call(call, std::nullopt);
    if (!parsed) {
      TLOG_ERROR(kChatRuntimeLogTarget, "{}{}", drop_line, parsed.error());
      continue;
    }
    out.push_back(std::move(*parsed));
  }
  return out;
}

}  // namespace

ToolCallCheck validate_tool_call(const llm::ToolCall& call) {
  const std::string& name = call.name;
  bool name_ok = !name.empty() && name.size() <= 64;
  // The name is tested as received, before parsing trims it, so " Read" is refused for its leading
  // blank.
  for (char c : name) name_ok = name_ok && is_valid_name_byte(c);
  if (!name_ok) return tl::unexpected(std::string("tool_call name does not match ^[A-Za-z0-9_-]{1,64}$"));
  auto parsed = parse_runtime_tool_call(call, std::nullopt);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  // Built from the parsed values rather than from `call`, so the caller gets the cleaned id and
  // name with the parsed input.
  return llm::ToolCall{std::move(parsed->id), std::move(parsed->name), std::move(parsed->input)};
}

// `text` is attached unchanged and plays no part in the checks.
tl::expected<runtime::tools::RuntimeToolCall, std::string> parse_runtime_tool_call(const llm::ToolCall& call,
                                                                   std::optional<std::string> text) {
  auto checked = llm::parse_tool_call_arguments(call);
  if (!checked) return tl::unexpected(std::move(checked.error()));
  runtime::tools::RuntimeToolCall out;
  out.id = std::move(checked->id);
  out.name = std::move(checked->name);
  out.text = std::move(text);
  out.input = std::move(checked->arguments);
  return out;
}

std::vector<runtime::tools::RuntimeToolCall> convert_stream_tool_calls(const std::vector<llm::ToolCall>& calls) {
  return convert_calls(calls, "[run_llm_step] dropping invalid tool_call before runtime conversion: ");
}

std::vector<runtime::tools::RuntimeToolCall> convert_response_tool_calls(const std::vector<llm::ToolCall>& calls) {
  return convert_calls(calls, "[llm_response_to_step_result] dropping invalid tool_call: ");
}

}  // namespace tarvo::server::turn_host
