#pragma once
// TeammateStop: the lead's emergency stop of a teammate by name, through the cancellation handle filed
// for it at spawn. A name that no longer resolves, or one without a handle, is a successful noop.
#include "runtime/tools/builtin/team/team_tool.h"

namespace tarvo::runtime::tools::builtin::team {

class TeammateStopTool final : public TeamTool {
 public:
  TeammateStopTool() : TeamTool("TeammateStop") {}
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;
};

}  // namespace tarvo::runtime::tools::builtin::team
