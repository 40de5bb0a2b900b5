/*
 * Settles what a turn may use: its tool names, its iteration limit and its tool definitions as
 * JSON. copy_employee_entry takes a conversation's overrides out of the shared table, so the
 * resolve functions can work on a copy without the lock. For an expert team the same director test
 * narrows both the name set and the visible definitions.
 */
#include "server/turn_host/turn_config.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "llm/model_request.h"
#include "runtime/tools/tool_descriptor.h"

namespace tarvo::server::turn_host {

std::optional<EmployeeTurnOverrides> copy_employee_entry(EmployeeOverridesTable& table,
                                                         const std::string& conversation_id) {
  auto guard = table.lock("employee_overrides lock poisoned");
  // A table that cannot be locked is treated like a conversation without overrides.
  if (!guard) return std::nullopt;
  const auto& map = **guard;
  auto it = map.find(conversation_id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

bool is_director_tool(std::string_view name) {
  return runtime::tools::tool_has(name, &runtime::tools::ToolDescriptor::director_tool);
}

std::set<std::string> resolve_allowed_tool_names(const std::optional<EmployeeTurnOverrides>& entry,
                                                 bool expert_team) {
  std::set<std::string> names;
  // An entry with an empty name set does not mean "no tools"; it gets the offered set, just as a
  // missing entry does.
  if (entry && !entry->allowed_tool_names.empty())
    names = entry->allowed_tool_names;
  else
    for (auto& n : runtime::tools::offered_tool_names()) names.emplace(std::move(n));
  // Runs after either source was chosen, so an override cannot bring back a withheld tool.
  std::erase_if(names, [](const std::string& n) { return runtime::tools::is_withheld_tool(n); });
  if (expert_team) std::erase_if(names, [](const std::string& n) { return !is_director_tool(n); });
  return names;
}

std::uint32_t resolve_max_iterations(const std::optional<EmployeeTurnOverrides>& entry,
                                     std::optional<std::uint32_t> configured_default) {
  // The entry's number is taken as it is, 0 included, and hides the configured default.
  if (entry) return entry->max_iterations;
  if (configured_default) return *configured_default;
  return kDefaultMaxIterations;
}

nlohmann::ordered_json tool_defs_json(const std::vector<VisibleToolDef>& defs, bool expert_team) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& def : defs) {
    if (expert_team && !is_director_tool(def.name)) continue;
    // The last argument turns exceptions off, so malformed text gives a discarded value instead of
    // a throw.
    auto params = nlohmann::ordered_json::parse(def.parameters_json, nullptr, false);
    if (params.is_discarded()) continue;  // a definition that cannot be converted is left out
    nlohmann::ordered_json item;
    item["name"] = def.name;
    item["description"] = def.description;
    item["parameters"] = std::move(params);
    out.push_back(std::move(item));
  }
  return out;
}

// This overload applies no team filter and keeps each definition, since its parameters are JSON
// already and need no parsing.
nlohmann::ordered_json tool_defs_json(const std::vector<llm::ToolDefinition>& defs) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& def : defs) {
    nlohmann::ordered_json item;
    item["name"] = def.name;
    item["description"] = def.description;
    // Copied member by member: the plain kind's members come in key order, as its text would give them.
    item["parameters"] = nlohmann::ordered_json(def.parameters.get());
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace tarvo::server::turn_host
