#pragma once
// What a turn may see and do before its loop starts: the allowed tool names, the iteration limit, the
// expert-team narrowing to the director tools, and the JSON form of the visible tool definitions.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/async/poison_mutex.h"

namespace tarvo::llm {
struct ToolDefinition;
}

namespace tarvo::server::turn_host {

inline constexpr std::uint32_t kDefaultMaxIterations = 300;

// A digital employee's limits for the turns of one conversation.
struct EmployeeTurnOverrides {
  std::set<std::string> allowed_tool_names;
  std::uint32_t max_iterations = 0;
};

using EmployeeOverridesTable = async::PoisonMutex<std::map<std::string, EmployeeTurnOverrides>>;

// The conversation's entry, copied under the lock; a poisoned table counts as empty.
std::optional<EmployeeTurnOverrides> copy_employee_entry(EmployeeOverridesTable& table,
                                                         const std::string& conversation_id);

// The only tools of a turn in an expert-team conversation (the descriptors' director tools).
bool is_director_tool(std::string_view name);

// The entry's names when it has any, else every builtin name; a tool never offered to the model (the old
// shell) is never allowed; an expert-team turn keeps only the director tools.
std::set<std::string> resolve_allowed_tool_names(const std::optional<EmployeeTurnOverrides>& entry,
                                                 bool expert_team);

// The entry's limit, else the configured default, else 300.
std::uint32_t resolve_max_iterations(const std::optional<EmployeeTurnOverrides>& entry,
                                     std::optional<std::uint32_t> configured_default);

// One visible tool as the model request carries it.
struct VisibleToolDef {
  std::string name;
  std::string description;
  std::string parameters_json;  // the JSON schema's text
};

// {"name","description","parameters"} in that order, one per definition whose schema parses; an
// expert-team turn keeps only the director tools, in their order.
nlohmann::ordered_json tool_defs_json(const std::vector<VisibleToolDef>& defs, bool expert_team);
// The same for definitions whose schema is already a JSON value.
nlohmann::ordered_json tool_defs_json(const std::vector<llm::ToolDefinition>& defs);

}  // namespace tarvo::server::turn_host
