#pragma once
// The Agent tool's input as the call reads it: required texts checked first, optional values of the
// wrong type read as absent, and the choice between an ordinary launch and a teammate dispatch.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "runtime/agent/agent_definition.h"

namespace tarvo::runtime::tools::builtin::agent {

inline constexpr const char* kDefaultTeamSubagentType = "general-purpose";

struct AgentToolInput {
  std::string prompt;
  std::string description;
  std::optional<std::string> model;
  bool run_in_background = false;
  std::optional<std::uint64_t> auto_background_after_ms;  // 0 is read as 1
  std::optional<std::string> name;
  std::optional<std::string> team_name;      // explicit, non-empty
  std::optional<std::string> subagent_type;  // non-empty
};

// Steps that never look at a team: "missing required field: prompt", then "... description".
tl::expected<AgentToolInput, std::string> parse_agent_tool_input(const nlohmann::json& input);

// Whether a call without `team_name` goes to the active team: there is one, the call has a name, and
// description + "\n" + prompt holds a team word and a speaking word.
bool implicit_team_applies(const AgentToolInput& input, const std::optional<std::string>& active_team);

// The sub-agent type: the input's, else "general-purpose" with a team, else
// "missing required field: subagent_type".
tl::expected<std::string, std::string> resolve_subagent_type(const AgentToolInput& input, bool has_team);

// "unknown subagent_type '<t>'. Available subagent_type values: a, b." + hint, or the no-agents form.
std::string unknown_subagent_type_text(const std::string& type,
                                       const std::vector<runtime::agent::AgentDefinition>& definitions);

}  // namespace tarvo::runtime::tools::builtin::agent
