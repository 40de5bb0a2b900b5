#pragma once
// Which tool definitions a turn offers the model, in three steps the host runs once per turn: the
// description context (the sub-agent types the Agent tool may launch), the per-turn description
// overrides (Agent with those types; the skill-marketplace tools when the skill "find-skills" is
// available), and the visible definitions narrowed to what the turn may use.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "llm/model_request.h"
#include "plugin/skill/enablement.h"
#include "plugin/skill/registry.h"
#include "runtime/registry/tool_schemas.h"
#include "runtime/agent/spawn_launcher.h"
#include "runtime/tools/tool_description_context.h"

namespace tarvo::runtime::chat {

using ToolDescCtx = tools::ToolDescriptionContext;

inline constexpr std::string_view kDescriptionOnlyLauncherError = agent::kDescriptionOnlyLaunchText;

// What the tool schemas read of one agent definition.
struct AgentDefinitionInfo {
  std::string name;
  std::string description;
  std::uint8_t source_kind = 0;  // tools::kEmployeeAgentKind marks a digital employee
};

// The interface through which the Agent tool starts sub-agents, and the one that starts nothing: the
// Agent tool built with it is only asked for its description.
using SubAgentLauncher = agent::SpawnSubagentLauncher;
using DescriptionOnlyLauncher = agent::DescriptionOnlySubagentLauncher;

// The agent registry as the tool schemas see it.
class AgentRegistryView {
 public:
  virtual ~AgentRegistryView() = default;
  // Every definition, sorted for display, copied under the registry's read lock.
  virtual std::vector<AgentDefinitionInfo> list_agent_definitions() const = 0;
  // The definition of the Agent tool built from `launcher` and this registry, described for `context`.
  virtual async::Task<llm::ToolDefinition> describe_agent_tool(
      std::shared_ptr<const SubAgentLauncher> launcher, ToolDescCtx context) const = 0;
};

// The host's services these steps use; each may be missing.
struct ToolSchemaServices {
  std::shared_ptr<const AgentRegistryView> agent_registry;
  std::shared_ptr<const plugin::skill::SkillEnablementStore> skill_enablement;
};

// Trimmed, at most 120 scalars, cut before the first of "。", LF, "!", "?", "！", "？", else before the
// first ". ".
std::string short_agent_description(std::string_view description);

async::Task<ToolDescCtx> build_tool_desc_ctx(ToolSchemaServices services);

// `skills`: the registry snapshot of the turn (with its work folder's skills), when there is one.
async::Task<registry::ToolDescriptionOverrides> build_tool_desc_overrides(
    ToolSchemaServices services, ToolDescCtx context, plugin::skill::SharedSkillRegistry skills);

// The skill "find-skills" unless it is missing or switched off (only the user, tenant and global scopes
// can be switched off). The caller holds the index's lock.
std::optional<plugin::skill::LoadedSkill> find_skills_tool_hint(const plugin::skill::SkillIndex& index,
                                                                const std::set<std::string>& disabled_ids);

// The agent-facing names of MCP tools begin with this ("mcp__<server>__<tool>").
inline constexpr std::string_view kMcpToolPrefix = "mcp__";
bool is_mcp_tool_name(std::string_view name);

// The registry's definitions for the context and overrides; without a work folder the workspace tools
// are left out; with an allow-set only those names, without one the builtin names and the registered MCP
// tools; never "Bash".
async::Task<std::vector<llm::ToolDefinition>> build_visible_tool_defs(
    std::optional<std::set<std::string>> allow_set, registry::SharedToolRegistry tool_registry,
    ToolDescCtx context, registry::ToolDescriptionOverrides overrides, bool has_work_folder);

}  // namespace tarvo::runtime::chat
