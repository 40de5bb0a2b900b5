/*
 * Checks tool calls and reads stored ones from JSON. tool_call_from_json finds the id, name and
 * arguments in a flat or nested shape, then passes the result through parse_tool_call_arguments,
 * so both shapes obey the same rules. The latter explains a failure in text; the former reduces it
 * to nullopt.
 */
#include "llm/sub_agent.h"

#include <fmt/format.h>

#include "common/json.h"
#include "common/unicode.h"

namespace tarvo::llm {

// Checks run in the order id, name, arguments, so later messages can quote the parts already found
// good.
tl::expected<ToolCall, std::string> parse_tool_call_arguments(ToolCall call) {
  std::string id(unicode::trim(call.id));
  if (id.empty()) return tl::unexpected(std::string("tool_call id is empty"));
  std::string name(unicode::trim(call.name));
  if (name.empty()) return tl::unexpected(fmt::format("tool_call name is empty for id {}", id));
  if (!call.arguments.is_object())
    return tl::unexpected(
        fmt::format("tool_call arguments must be a JSON object for id {} name {}", id, name));
  call.id = std::move(id);
  call.name = std::move(name);
  return call;
}

namespace {
std::optional<std::string> non_blank_string(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string trimmed(unicode::trim(it->get_ref<const std::string&>()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}
}  // namespace

std::optional<ToolCall> tool_call_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = non_blank_string(value, "id");
  if (!id) return std::nullopt;
  ToolCall call;
  call.id = *id;
  auto flat_name = non_blank_string(value, "name");
  auto flat_args = value.find("arguments");
  // The flat shape needs both keys. A flat name without arguments falls through to "function" and
  // is rejected if that is absent.
  if (flat_name && flat_args != value.end()) {
    call.name = *flat_name;
    call.arguments = *flat_args;
  } else {
    auto fn = value.find("function");
    if (fn == value.end() || !fn->is_object()) return std::nullopt;
    auto name = non_blank_string(*fn, "name");
    if (!name) return std::nullopt;
    call.name = *name;
    auto args = fn->find("arguments");
    // Missing arguments mean {}. A string is parsed first, so "{\"a\":1}" becomes an object, while
    // "[1]" or plain text fails the object check below.
    if (args == fn->end())
      call.arguments = nlohmann::json::object();
    else if (args->is_string())
      call.arguments = parse_json_or_keep_string(args->get_ref<const std::string&>());
    else
      call.arguments = *args;
  }
  auto checked = parse_tool_call_arguments(std::move(call));
  if (!checked) return std::nullopt;
  return std::move(*checked);
}

nlohmann::json parse_json_or_keep_string(std::string_view text) {
  auto parsed = parse_json(text);
  if (parsed) return std::move(*parsed);
  return nlohmann::json(std::string(text));
}

}  // namespace tarvo::llm
