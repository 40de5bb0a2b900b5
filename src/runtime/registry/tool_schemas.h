#pragma once
// The tool definitions one model request offers: the registry's runtime tools described for the request,
// the request-scoped tools from the per-request overrides or the catalog, and plugin tools, filtered by
// name and sorted into the one order every model sees (sort_tool_definitions). Every decision is logged
// under "[tool-desc-trace]" so the descriptions a model saw can be followed afterwards.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task_fwd.h"
#include "llm/model_request.h"
#include "runtime/registry/tool_registry.h"
#include "runtime/tools/tool_description_context.h"

namespace tarvo::runtime::registry {

// Which names pass: every one, only the listed ones (none when the list is empty), or all but the listed
// ones (every one when the list is empty). Exact, case-sensitive comparison.
struct ToolNameFilter {
  enum class Kind { All, Only, Except };
  Kind kind = Kind::All;
  std::vector<std::string> names;

  static ToolNameFilter all() { return {}; }
  static ToolNameFilter only(std::vector<std::string> names) { return {Kind::Only, std::move(names)}; }
  static ToolNameFilter except(std::vector<std::string> names) { return {Kind::Except, std::move(names)}; }

  bool passes(std::string_view name) const;
};

// Per-request definitions of request-scoped tools (the caller renders "Agent", "SkillMarketSearch",
// "SkillMarketInstall"); other keys are never looked at.
using ToolDescriptionOverrides = std::map<std::string, llm::ToolDefinition, std::less<>>;

// Names not beginning "mcp__" first, then the "mcp__" ones; each group by unsigned byte order; stable.
std::vector<llm::ToolDefinition> sort_tool_definitions(std::vector<llm::ToolDefinition> definitions);

// The request's definitions. Never fails: a definition that cannot be produced is left out. Holds the
// registry's three read locks until the list is complete, so MCP changes wait for it.
async::Task<std::vector<llm::ToolDefinition>> get_schemas_filtered(SharedToolRegistry registry,
                                                                   ToolNameFilter filter,
                                                                   tools::ToolDescriptionContext context,
                                                                   ToolDescriptionOverrides overrides);

}  // namespace tarvo::runtime::registry
