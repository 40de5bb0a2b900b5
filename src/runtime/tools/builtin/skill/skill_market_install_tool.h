#pragma once
// SkillMarketInstall: installs a marketplace package that SkillMarketSearch proposed, by its numeric id and
// package identity. A skill of that name already installed is reported (with whether the user switched it
// off) and nothing is downloaded; otherwise the package goes into the user's skills folder, the skill
// folders are rescanned into the index, the skill is taken off the disabled list, and the answer names
// the new skill's id and the model's next step. Only cloud packages: no URLs, repositories or folders.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugin/skill/enablement.h"
#include "plugin/skill/loader.h"
#include "plugin/skill/registry.h"
#include "runtime/tools/builtin/skill/skill_services.h"
#include "runtime/tools/runtime_tool.h"

namespace tarvo::runtime::tools::builtin::skill {

inline constexpr std::string_view kSkillMarketInstallToolName = "SkillMarketInstall";

struct MarketInstallRoots {
  plugin::skill::SkillRoot user_skills;    // the install target, rescanned first
  plugin::skill::SkillRoot shared_skills;  // the data home's skills, rescanned second
  std::filesystem::path temp_dir;          // the installer's work folder
};

struct MarketInstallInput {
  std::int64_t package_id = 0;
  std::string plugin_id;  // trimmed
};
// "Missing required field: packageId" (checked first) or "Missing required field: pluginId". The
// snake_case keys are read only when the camelCase key is absent.
tl::expected<MarketInstallInput, ToolError> read_market_install_input(const nlohmann::json& input);

class SkillMarketInstallTool final : public RuntimeTool {
 public:
  SkillMarketInstallTool(MarketInstallRoots roots, std::shared_ptr<MarketplaceClient> marketplace,
                         plugin::skill::SharedSkillRegistry registry,
                         std::shared_ptr<const plugin::skill::SkillEnablementStore> user_storage);

  std::string name() const override { return std::string(kSkillMarketInstallToolName); }
  bool flag_b() const override { return true; }
  bool flag_d() const override { return true; }
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;

 private:
  MarketInstallRoots roots_;
  std::shared_ptr<MarketplaceClient> marketplace_;
  plugin::skill::SharedSkillRegistry registry_;
  std::shared_ptr<const plugin::skill::SkillEnablementStore> user_storage_;
};

}  // namespace tarvo::runtime::tools::builtin::skill
