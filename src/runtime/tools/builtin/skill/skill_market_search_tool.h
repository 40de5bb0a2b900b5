#pragma once
// SkillMarketSearch: looks for a marketplace skill when none of the user's enabled skills covers the task.
// It refuses until the conversation shows a Skill call for "find-skills" (whose rules govern discovery),
// answers "installed_disabled" for a match the user switched off (without installing anything) and
// "already_installed" for one that is installed; otherwise it ranks one page of the catalogue and lists a
// few candidates with a status word and the model's next step. No state between calls.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin/skill/enablement.h"
#include "plugin/skill/registry.h"
#include "runtime/tools/builtin/skill/skill_services.h"
#include "runtime/tools/runtime_tool.h"

namespace tarvo::runtime::tools::builtin::skill {

inline constexpr std::string_view kSkillMarketSearchToolName = "SkillMarketSearch";
inline constexpr std::string_view kFindSkillsName = "find-skills";
inline constexpr std::string_view kRequiresFindSkillsMessage =
    "调用 SkillMarketSearch 前必须先从 skill catalog 复制 `find-skills` 的完整绝对 skill_id 并调用 Skill；"
    "加载后再根据 find-skills 的规则搜索、询问或安装。不要直接安装技能。";
inline constexpr std::string_view kInstalledDisabledMessage =
    "该技能已安装但当前用户已关闭。不要重新安装，也不要绕过关闭状态使用该技能。";
inline constexpr std::string_view kMatchedMessage =
    "找到一个候选。只有当 confidence 为 high 且理由明显匹配时才可安装；若为 low/medium，"
    "记录未找到合适技能并继续其它交付物，不要默认 AskUserQuestion。";
inline constexpr std::string_view kNeedsChoiceMessage =
    "找到多个候选。只有多个 high confidence 且明显匹配的候选才需要 AskUserQuestion；"
    "low/medium 或不相关候选应记录为未找到合适技能并继续其它交付物。";
inline constexpr std::string_view kNoMatchMessage = "未找到足够匹配的市场技能。不要安装无关技能。";

// True when the skill "find-skills" is loaded and not disabled for the user (without user storage
// nothing counts as disabled): both marketplace tools require it. No skill index: false.
bool find_skills_available(const plugin::skill::SharedSkillRegistry& skill_index,
                           const std::shared_ptr<const plugin::skill::SkillEnablementStore>& user_storage);

// True when the id's last piece after "/" or "\" is exactly "find-skills".
bool names_find_skills(std::string_view skill_id);
// True when a line of the messages file holds a Skill call for find-skills, or the file cannot be read
// (a conversation without messages yet included).
bool find_skills_loaded(const std::optional<std::filesystem::path>& conversation_dir);

struct MarketSearchInput {
  std::string task;
  std::vector<std::string> hints;
  std::size_t max_results = 3;
};
// Fails with "Missing required field: task".
tl::expected<MarketSearchInput, ToolError> read_market_search_input(const nlohmann::json& input);

// "high" from 70, "medium" from 30, else "low".
std::string_view confidence_band(std::int64_t score);

// The result's content: two-space pretty JSON, compact should that fail.
std::string market_result_text(const nlohmann::json& value);

class SkillMarketSearchTool final : public RuntimeTool {
 public:
  // `user_storage` is optional: without it nothing counts as switched off.
  SkillMarketSearchTool(std::shared_ptr<MarketplaceClient> marketplace,
                        plugin::skill::SharedSkillRegistry registry,
                        std::shared_ptr<const plugin::skill::SkillEnablementStore> user_storage);

  std::string name() const override { return std::string(kSkillMarketSearchToolName); }
  bool flag_a() const override { return true; }
  bool flag_c() const override { return true; }  // read-only
  async::Task<ToolCatalogEntryMeta> catalog_entry() const override;
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;

 private:
  std::shared_ptr<MarketplaceClient> marketplace_;
  plugin::skill::SharedSkillRegistry registry_;
  std::shared_ptr<const plugin::skill::SkillEnablementStore> user_storage_;
};

}  // namespace tarvo::runtime::tools::builtin::skill
