/*
 * Gives the fallback answers for a turn's context: no Agent tool unless a service overrides the
 * call, and an empty path without a user root.
 */
#include "runtime/tools/tool_build_context.h"

#include "storage/current_user_storage.h"

namespace tarvo::runtime::tools {

registry::SharedRuntimeTool AgentService::make_agent_tool(const ToolBuildContext&) const { return nullptr; }

std::filesystem::path context_user_root(const ToolBuildContext& context) {
  if (!context.user_root_provider) return {};
  // Asked anew on each call, so nothing is cached here.
  std::optional<storage::UserPaths> paths = context.user_root_provider->paths();
  return paths ? paths->user_root : std::filesystem::path{};
}

}  // namespace tarvo::runtime::tools
