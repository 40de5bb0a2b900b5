#pragma once
// Skill: loads a registered, enabled skill for the model. The id is a skill folder, canonicalised; the
// skill's body is substituted (arguments, folder, session) and handed to the conversation as a
// context-modifier message, while the result itself is one short line. An id the index does not know
// triggers at most one registry refresh per 5 seconds per tool object; a disabled skill fails at once.
// Locks are held only for map work, never across the refresher or the substitution.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/async/clock.h"
#include "plugin/skill/enablement.h"
#include "plugin/skill/registry.h"
#include "runtime/tools/builtin/skill/skill_services.h"
#include "runtime/tools/runtime_tool.h"

namespace tarvo::runtime::tools::builtin::skill {

inline constexpr std::string_view kSkillToolName = "Skill";
inline constexpr std::string_view kNoSkillsText = "无可用专项技能";
inline constexpr std::chrono::seconds kSkillRefreshInterval{5};

class SkillTool final : public RuntimeTool {
 public:
  // `enablement` and `refresher` are optional; the clock must outlive the tool. `workspace` (empty: none) is
  // the folder whose own skills the turn offers besides the registry's; a call's effective workspace root
  // takes its place when the call has one.
  SkillTool(plugin::skill::SharedSkillRegistry registry,
            std::shared_ptr<const plugin::skill::SkillEnablementStore> enablement,
            std::shared_ptr<SkillRegistryRefresher> refresher,
            const async::Clock& clock = async::system_clock(), std::filesystem::path workspace = {});

  std::string name() const override { return std::string(kSkillToolName); }
  // The fixed text followed by the ids the model may load now (or kNoSkillsText).
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;

 private:
  struct RefreshState {
    std::mutex mutex;
    std::optional<async::Clock::MonoTime> last;
  };
  struct Shared {
    plugin::skill::SharedSkillRegistry registry;
    std::shared_ptr<const plugin::skill::SkillEnablementStore> enablement;
    std::shared_ptr<SkillRegistryRefresher> refresher;
    const async::Clock* clock = nullptr;
    std::filesystem::path workspace;
    mutable RefreshState refresh;
  };
  static ToolCallResult run(const Shared& shared, const nlohmann::json& input,
                            const ToolExecutionContext& context);
  static std::string available_ids(const Shared& shared, const std::filesystem::path& workspace);
  // The registry with the workspace's own skills joined (read from disk now), or the registry itself.
  static plugin::skill::SharedSkillRegistry served(const Shared& shared,
                                                   const std::filesystem::path& workspace);
  // True when this call may refresh (and records the time).
  static bool refresh_due(const Shared& shared);

  std::shared_ptr<Shared> shared_;
};

// The catalog description with the available ids joined by ", " (kNoSkillsText when there are none).
std::string skill_tool_description(const std::string& available_ids);

}  // namespace tarvo::runtime::tools::builtin::skill
