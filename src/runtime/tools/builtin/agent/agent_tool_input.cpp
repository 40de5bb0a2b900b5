#include "runtime/tools/builtin/agent/agent_tool_input.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace tarvo::runtime::tools::builtin::agent {
namespace {

constexpr std::string_view kUnknownTypeHint =
    " Add new agents under ~/.vostrand/agents/ or <workspace>/agents/, or use a builtin agent name.";

std::optional<std::string> non_empty_string(const nlohmann::json& input, const char* key) {
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

tl::expected<AgentToolInput, std::string> parse_agent_tool_input(const nlohmann::json& input) {
  AgentToolInput out;
  if (!input.is_object()) return tl::unexpected(std::string("missing required field: prompt"));
  auto prompt = input.find("prompt");
  if (prompt == input.end() || !prompt->is_string())
    return tl::unexpected(std::string("missing required field: prompt"));
  out.prompt = prompt->get<std::string>();
  auto description = input.find("description");
  if (description == input.end() || !description->is_string())
    return tl::unexpected(std::string("missing required field: description"));
  out.description = description->get<std::string>();

  out.model = non_empty_string(input, "model");
  auto background = input.find("run_in_background");
  out.run_in_background = background != input.end() && background->is_boolean() && background->get<bool>();
  auto budget = input.find("_auto_background_after_ms");
  if (budget != input.end() && budget->is_number_unsigned()) {
    out.auto_background_after_ms = std::max<std::uint64_t>(budget->get<std::uint64_t>(), 1);
  } else if (budget != input.end() && budget->is_number_integer() && budget->get<std::int64_t>() >= 0) {
    out.auto_background_after_ms = std::max<std::uint64_t>(budget->get<std::uint64_t>(), 1);
  }
  out.name = non_empty_string(input, "name");
  out.team_name = non_empty_string(input, "team_name");
  out.subagent_type = non_empty_string(input, "subagent_type");
  return out;
}

bool implicit_team_applies(const AgentToolInput& input, const std::optional<std::string>& active_team) {
  if (input.team_name || !active_team || !input.name) return false;
  const std::string text = input.description + "\n" + input.prompt;
  return contains_any(text, {"team-lead", "团队", "圆桌", "专家"}) &&
         contains_any(text, {"发表", "发言", "观点", "专业", "共识", "请从"});
}

tl::expected<std::string, std::string> resolve_subagent_type(const AgentToolInput& input, bool has_team) {
  if (input.subagent_type) return *input.subagent_type;
  if (has_team) return std::string(kDefaultTeamSubagentType);
  return tl::unexpected(std::string("missing required field: subagent_type"));
}

std::string unknown_subagent_type_text(const std::string& type,
                                       const std::vector<runtime::agent::AgentDefinition>& definitions) {
  std::string text = "unknown subagent_type '" + type + "'";
  if (definitions.empty()) return text + "; no agents configured." + std::string(kUnknownTypeHint);
  text += ". Available subagent_type values: ";
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    if (i > 0) text += ", ";
    text += definitions[i].name;
  }
  return text + "." + std::string(kUnknownTypeHint);
}

}  // namespace tarvo::runtime::tools::builtin::agent
