#pragma once
// RefreshSkills: rescans the user's skill folders through the registry refresher, unthrottled, and reports
// the outcome as an ordinary result: the call itself never fails, so the model sees the warning and may
// try again.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/tools/builtin/skill/skill_services.h"
#include "runtime/tools/runtime_tool.h"

namespace tarvo::runtime::tools::builtin::skill {

inline constexpr std::string_view kRefreshSkillsToolName = "RefreshSkills";
inline constexpr std::string_view kRefreshSkillsDone = "✅ Skill registry refreshed. 新增或修改后的技能下一 turn 可用。";

class RefreshSkillsTool final : public RuntimeTool {
 public:
  explicit RefreshSkillsTool(std::shared_ptr<SkillRegistryRefresher> refresher)
      : refresher_(std::move(refresher)) {}

  std::string name() const override { return std::string(kRefreshSkillsToolName); }
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;

 private:
  std::shared_ptr<SkillRegistryRefresher> refresher_;
};

}  // namespace tarvo::runtime::tools::builtin::skill
