#include "runtime/chat/tool_schema.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "runtime/tools/catalog_tool_override.h"
#include "runtime/tools/tool_catalog.h"
#include "runtime/tools/tool_descriptor.h"

namespace tarvo::runtime::chat {
namespace {

constexpr std::size_t kShortDescriptionScalars = 120;
constexpr std::string_view kFindSkillsName = "find-skills";

bool is_switchable_scope(plugin::skill::SkillScope scope) {
  using plugin::skill::SkillScope;
  return scope == SkillScope::User || scope == SkillScope::Tenant || scope == SkillScope::Global;
}

// The tool that launches sub-agents: the one whose description lists their types.
std::string agent_tool_name() {
  const std::vector<std::string> launchers = tools::tool_names_with(&tools::ToolDescriptor::launches_agents);
  return launchers.empty() ? std::string() : launchers.front();
}

nlohmann::json agent_parameters(std::string_view agent_tool) {
  auto entry = tools::lookup_catalog_tool_entry(agent_tool);
  if (!entry || entry->input_schema->is_null() ||
      (entry->input_schema->is_object() && entry->input_schema->empty())) {
    return nlohmann::json{{"type", "object"}};
  }
  return entry->input_schema.get();
}

// The skill-marketplace overrides, or none when the registry's lock cannot be taken.
registry::ToolDescriptionOverrides skill_market_overrides(
    const plugin::skill::SkillRegistry& skills, const plugin::skill::SkillEnablementStore* enablement) {
  registry::ToolDescriptionOverrides out;
  std::unique_lock<std::mutex> lock(skills.mutex, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return out;
  }
  const std::set<std::string> disabled =
      enablement != nullptr ? plugin::skill::load_disabled_skill_ids(*enablement, skills.index)
                            : std::set<std::string>{};
  if (!find_skills_tool_hint(skills.index, disabled)) return out;
  for (const std::string& name : tools::tool_names_with(&tools::ToolDescriptor::described_per_request))
    tools::add_catalog_tool_override(out, name);
  return out;
}

}  // namespace

bool is_mcp_tool_name(std::string_view name) { return name.starts_with(kMcpToolPrefix); }

std::string short_agent_description(std::string_view description) {
  const std::string_view trimmed = unicode::trim(description);
  std::size_t end = 0;
  for (std::size_t n = 0; n < kShortDescriptionScalars && end < trimmed.size(); ++n)
    unicode::next_scalar(trimmed, end);
  const std::string_view head = trimmed.substr(0, end);
  std::size_t cut = std::string_view::npos;
  for (std::string_view t : {"\u3002", "\n", "!", "?", "\uFF01", "\uFF1F"}) cut = std::min(cut, head.find(t));
  if (cut == std::string_view::npos) cut = head.find(". ");
  return std::string(head.substr(0, cut));
}

async::Task<ToolDescCtx> build_tool_desc_ctx(ToolSchemaServices services) {
  ToolDescCtx context;
  if (!services.agent_registry) co_return context;
  for (const AgentDefinitionInfo& def : services.agent_registry->list_agent_definitions()) {
    context.agents.push_back({def.name, short_agent_description(def.description), def.source_kind});
  }
  co_return context;
}

async::Task<registry::ToolDescriptionOverrides> build_tool_desc_overrides(
    ToolSchemaServices services, ToolDescCtx context, plugin::skill::SharedSkillRegistry skills) {
  registry::ToolDescriptionOverrides overrides;
  if (!services.agent_registry) co_return overrides;

  llm::ToolDefinition agent = co_await services.agent_registry->describe_agent_tool(
      std::make_shared<const DescriptionOnlyLauncher>(), context);
  const std::string agent_tool = agent_tool_name();
  agent.parameters = agent_parameters(agent_tool);
  overrides[agent_tool] = std::move(agent);

  if (skills) {
    // The enablement file is read under the registry's lock: off the I/O thread.
    auto work = [skills, enablement = services.skill_enablement] {
      return skill_market_overrides(*skills, enablement.get());
    };
    Result<registry::ToolDescriptionOverrides> market = co_await async::run_blocking(std::move(work));
    if (market) {
      for (auto& [name, definition] : *market) overrides[name] = std::move(definition);
    }
  }
  co_return overrides;
}

std::optional<plugin::skill::LoadedSkill> find_skills_tool_hint(const plugin::skill::SkillIndex& index,
                                                                const std::set<std::string>& disabled_ids) {
  const std::optional<std::string> id = plugin::skill::resolve_skill_id_by_name(index, kFindSkillsName);
  if (!id) return std::nullopt;
  const auto it = index.find(*id);
  if (it == index.end()) return std::nullopt;
  if (disabled_ids.count(*id) != 0 && is_switchable_scope(it->second.scope)) return std::nullopt;
  return it->second;
}

async::Task<std::vector<llm::ToolDefinition>> build_visible_tool_defs(
    std::optional<std::set<std::string>> allow_set, registry::SharedToolRegistry tool_registry,
    ToolDescCtx context, registry::ToolDescriptionOverrides overrides, bool has_work_folder) {
  // The tools a connected MCP server registered (a runtime tool with its definition under an "mcp__" name).
  std::set<std::string> mcp_registered;
  if (!allow_set && tool_registry) {
    auto tools_read = co_await tool_registry->runtime_tools.lock.read();
    auto definitions_read = co_await tool_registry->tool_definitions.lock.read();
    for (const auto& [name, tool] : tool_registry->runtime_tools.value) {
      (void)tool;
      if (is_mcp_tool_name(name) && registry::has_tool_definition(tool_registry->tool_definitions.value, name))
        mcp_registered.insert(name);
    }
  }
  registry::ToolNameFilter filter = has_work_folder ? registry::ToolNameFilter::all()
                                                    : registry::ToolNameFilter::except(tools::tool_names_with(
                                                          &tools::ToolDescriptor::needs_work_folder));
  std::vector<llm::ToolDefinition> definitions = co_await registry::get_schemas_filtered(
      std::move(tool_registry), std::move(filter), std::move(context), std::move(overrides));

  std::set<std::string> allowed;
  const bool restricted = allow_set.has_value();
  if (allow_set) {
    allowed = std::move(*allow_set);
  } else {
    const std::vector<std::string> offered = tools::offered_tool_names();
    allowed.insert(offered.begin(), offered.end());
  }
  // A connected MCP server's tools are what the user connected it for: an unrestricted turn offers them
  // beside the builtin ones.
  std::erase_if(definitions, [&](const llm::ToolDefinition& d) {
    if (tools::is_withheld_tool(d.name)) return true;
    if (!restricted && mcp_registered.count(d.name) != 0) return false;
    return allowed.count(d.name) == 0;
  });
  co_return definitions;
}

}  // namespace tarvo::runtime::chat
