/*
 * Builds the list of tool definitions for one request from the registry, the catalog and the
 * caller's overrides. Global runtime tools are described first, request-scoped tools are added
 * next, and plugin tools come last and only under names the runtime does not claim. A name filter
 * applies to each group, and a final sort gives the result an order that does not depend on the
 * randomly keyed maps. The trace log lines along the way have no effect on the result.
 */
#include "runtime/registry/tool_schemas.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "common/async/task.h"
#include "logging/logging.h"
#include "runtime/tools/tool_descriptor.h"

namespace tarvo::runtime::registry {

namespace {

// Looked for in descriptions only to fill the trace lines; no tool is kept or dropped because of
// it.
constexpr std::string_view kEmployeeSection = "<available_subagent_types>";

// The bare prefix "mcp__" counts as well, while "mcp_x" does not.
bool is_mcp_name(std::string_view name) { return name.size() >= 5 && name.substr(0, 5) == "mcp__"; }

bool less_by_bytes(std::string_view a, std::string_view b) {
  // Unsigned byte order, a proper prefix first: what std::char_traits<char> gives.
  return a.compare(b) < 0;
}

bool has_employee_section(std::string_view description) {
  return description.find(kEmployeeSection) != std::string_view::npos;
}

const char* flag_text(bool flag) { return flag ? "true" : "false"; }

// Two keys a and b print as ["a", "b"], and no overrides as []; names are not escaped.
std::string bracketed_keys(const ToolDescriptionOverrides& overrides) {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, definition] : overrides) {
    (void)definition;
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += name;
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

// Names are compared exactly. With an empty list, Only lets nothing through and Except lets
// everything through.
bool ToolNameFilter::passes(std::string_view name) const {
  switch (kind) {
    case Kind::All:
      return true;
    case Kind::Only:
      return std::find(names.begin(), names.end(), name) != names.end();
    case Kind::Except:
      return std::find(names.begin(), names.end(), name) == names.end();
  }
  // Reached only if `kind` holds a value outside the enumerators; the name then passes.
  return true;
}

std::vector<llm::ToolDefinition> sort_tool_definitions(std::vector<llm::ToolDefinition> definitions) {
  std::stable_sort(definitions.begin(), definitions.end(),
                   [](const llm::ToolDefinition& a, const llm::ToolDefinition& b) {
                     bool a_mcp = is_mcp_name(a.name);
                     bool b_mcp = is_mcp_name(b.name);
                     // With exactly one MCP name in the pair, the other goes first: for a = "zeta"
                     // and b = "mcp__a", `b_mcp` is true, so "zeta" leads although 'z' sorts after
                     // 'm'.
                     if (a_mcp != b_mcp) return b_mcp;
                     return less_by_bytes(a.name, b.name);
                   });
  return definitions;
}

async::Task<std::vector<llm::ToolDefinition>> get_schemas_filtered(SharedToolRegistry registry,
                                                                   ToolNameFilter filter,
                                                                   tools::ToolDescriptionContext context,
                                                                   ToolDescriptionOverrides overrides) {
  // The read guards live until the function returns, through the awaits below, so the whole list
  // reflects one state of the registry and writers wait meanwhile.
  auto runtime_read = co_await registry->runtime_tools.lock.read();
  auto definitions_read = co_await registry->tool_definitions.lock.read();
  auto plugins_read = co_await registry->plugin_tools.lock.read();
  const RuntimeToolMap& runtime_tools = registry->runtime_tools.value;
  const ToolDefinitionMap& definitions = registry->tool_definitions.value;

  std::size_t employees = static_cast<std::size_t>(
      std::count_if(context.agents.begin(), context.agents.end(),
                    [](const tools::ToolDescAgentEntry& e) { return e.kind == tools::kEmployeeAgentKind; }));
  TLOG_INFO(kRegistryLogTarget,
            "[tool-desc-trace] entered get_schemas_filtered ctx_employees={} ctx_agents={} overrides_keys={}",
            employees, context.agents.size(), bracketed_keys(overrides));

  std::vector<llm::ToolDefinition> out;
  // Global runtime tools. Their objects are copied out first so no map is walked across an await.
  std::vector<std::pair<std::string, SharedRuntimeTool>> globals(runtime_tools.begin(), runtime_tools.end());
  for (auto& [registered, tool] : globals) {
    // The filter sees the name the tool is stored under, whereas the definition pushed below
    // carries the name its description reports for this context; the two may differ.
    if (!filter.passes(registered)) continue;
    tools::ToolCatalogEntryMeta data = co_await tool->description(context);
    SharedJson parameters;  // the registered tree itself, not a copy of it
    // The schema comes from the registry's own definition if there is one, then from the catalog,
    // and failing both is a bare object schema.
    if (auto found = definitions.find(registered); found != definitions.end()) {
      parameters = found->second.input_schema;
    } else if (auto entry = tools::lookup_catalog_tool_entry(registered)) {
      parameters = std::move(entry->input_schema);
    } else {
      parameters = nlohmann::json{{"type", "object"}};
    }
    // Logged before the push, which moves the name and description out of `data`.
    TLOG_INFO(kRegistryLogTarget,
              "[tool-desc-trace] pushed runtime tool: id={} desc_len={} has_emp_section={}", data.name,
              data.description.size(), flag_text(has_employee_section(data.description)));
    out.push_back({std::move(data.name), std::move(data.description), std::move(parameters)});
  }

  for (const std::string& name : request_scoped_tools()) {
    // A stored tool of this name was already handled by the loop above; going on would list it
    // twice or undo nothing but the filter's earlier answer.
    if (has_runtime_tool(runtime_tools, name)) continue;
    if (!filter.passes(name)) continue;
    // An override takes precedence over the catalog and is pushed as it stands.
    if (auto found = overrides.find(name); found != overrides.end()) {
      const llm::ToolDefinition& definition = found->second;
      TLOG_INFO(kRegistryLogTarget,
                "[tool-desc-trace] used override for tool: id={} desc_len={} has_emp_section={}", name,
                definition.description.size(), flag_text(has_employee_section(definition.description)));
      out.push_back(definition);
      continue;
    }
    // Without an override such a tool is left out of the list, even if the catalog has an entry
    // for it.
    if (requires_description_override(name)) {
      TLOG_INFO(kRegistryLogTarget,
                "[tool-desc-trace] skipped request-scoped tool: id={} reason=requires_override", name);
      continue;
    }
    // A name the catalog lacks is dropped here without a log line.
    if (auto entry = tools::lookup_catalog_tool_entry(name)) {
      TLOG_INFO(kRegistryLogTarget,
                "[tool-desc-trace] fell back to static catalog for tool: id={} reason=no_override", name);
      out.push_back({std::move(entry->name), std::move(entry->description), std::move(entry->input_schema)});
    }
  }

  for (const auto& [key, plugin] : registry->plugin_tools.value) {
    (void)key;
    std::string name = plugin.second->name();
    // The plugin's own name counts, not its map key. Runtime names are refused even when the
    // filter or a missing override kept that tool out above, so a plugin cannot take its place.
    if (is_runtime_tool_name(runtime_tools, name) || !filter.passes(name)) continue;
    out.push_back({std::move(name), plugin.second->description(), plugin.second->input_schema()});
  }

  out = sort_tool_definitions(std::move(out));
  // Searched after the sort, so with several matches the first in final order is the one reported.
  auto agent = std::find_if(out.begin(), out.end(), [](const llm::ToolDefinition& d) {
    return tools::tool_has(d.name, &tools::ToolDescriptor::launches_agents);
  });
  bool agent_found = agent != out.end();
  bool agent_has_emp_section = agent_found && has_employee_section(agent->description);
  TLOG_INFO(kRegistryLogTarget,
            "[tool-desc-trace] get_schemas_filtered done: total={} agent_found={} agent_has_emp_section={}",
            out.size(), flag_text(agent_found), flag_text(agent_has_emp_section));
  // Guards drop in reverse order: plugin tools, definitions, runtime tools.
  co_return out;
}

}  // namespace tarvo::runtime::registry
