#pragma once
// The lead's team lifecycle: TeamCreate makes a team with the lead "team-lead" and makes it active,
// TeamSwitch changes the active team, TeamDelete cancels a team's agents and dissolves it.
#include "runtime/tools/builtin/team/team_tool.h"

namespace tarvo::runtime::tools::builtin::team {

inline constexpr std::string_view kLeadName = "team-lead";

class TeamCreateTool final : public TeamTool {
 public:
  TeamCreateTool() : TeamTool("TeamCreate") {}
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;
};

class TeamSwitchTool final : public TeamTool {
 public:
  TeamSwitchTool() : TeamTool("TeamSwitch") {}
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;
};

class TeamDeleteTool final : public TeamTool {
 public:
  TeamDeleteTool() : TeamTool("TeamDelete") {}
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;
};

}  // namespace tarvo::runtime::tools::builtin::team
