#include "runtime/tools/builtin/agent/agent_description.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/unicode.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::tools::builtin::agent {
namespace {

constexpr std::string_view kInstruction =
    "**重要**：`subagent_type` 必须从下面清单中精确选择，禁止编造未列出的名字。"
    "普通角色发言、临时专家讨论、兜底分析优先使用通用/内置 Agent；只有用户明确要求某个数字员工，"
    "或任务确实需要该数字员工的专属人设、技能和工具白名单时，才选择 `emp-...`。";
constexpr std::size_t kPreviewScalars = 4096;

// The first `count` Unicode scalars of `text`.
}  // namespace

std::string render_subagent_type_section(const ToolDescriptionContext& context) {
  std::string employees;
  std::string others;
  for (const ToolDescAgentEntry& agent : context.agents) {
    std::string& list = agent.kind == kEmployeeAgentKind ? employees : others;
    list += "- `" + agent.name + "` — " + agent.summary + "\n";
  }
  if (employees.empty() && others.empty()) return {};
  return fmt::format("{}\n\n<available_subagent_types>\n{}{}</available_subagent_types>", kInstruction, employees,
                     others);
}

ToolCatalogEntryMeta render_agent_tool_definition(const ToolDescriptionContext& context) {
  ToolCatalogEntryMeta entry = catalog_tool_meta_or("Agent", "Spawn sub-agent");
  const std::string section = render_subagent_type_section(context);

  nlohmann::json names = nlohmann::json::array();
  std::size_t employee_count = 0;
  for (const ToolDescAgentEntry& agent : context.agents) {
    names.push_back(agent.name);
    if (agent.kind == kEmployeeAgentKind) ++employee_count;
  }
  nlohmann::json payload = {
      {"dynamic_len", section.size()},
      {"ctx_agent_count", context.agents.size()},
      {"has_subagent_section", section.find("<available_subagent_types>") != std::string::npos},
      {"agent_names", std::move(names)},
      {"employee_count", employee_count},
      {"preview", unicode::first_scalars(section, kPreviewScalars)}};
  logging::telemetry::record_diagnostic(
      storage::registered_data_home_dir(),
      logging::telemetry::diagnostic_entry_with_payload(
          logging::telemetry::diagnostic_entry_new("tool.spawn_subagent.definition.rendered"), std::move(payload)));

  if (!section.empty()) entry.description += "\n\n" + section;
  return entry;
}

}  // namespace tarvo::runtime::tools::builtin::agent
