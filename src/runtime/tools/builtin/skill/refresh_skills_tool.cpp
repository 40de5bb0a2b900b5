/*
 * Runs the registry refresh on a blocking worker, so the disk scan does not hold up the coroutine,
 * and maps either outcome to an ok result. The JSON field "refreshed" tells the two apart.
 */
#include "runtime/tools/builtin/skill/refresh_skills_tool.h"

#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"

namespace tarvo::runtime::tools::builtin::skill {

namespace {

using nlohmann::json;

constexpr std::string_view kFallbackDescription =
    "通知 Tarvo 重新扫描用户技能目录，让新增、覆盖或修改后的技能立刻在对话和技能中心可见。"
    "用法：刚通过 zuvon_skill.py install、覆盖技能目录、编辑 SKILL.md 或别的方式更改技能文件后调用一次。"
    "无参数。返回成功后下一 turn 的 catalog 和 Skill 加载内容会使用最新磁盘版本。";

// The error text appears twice: inside the message, and alone under "error" in the JSON, without
// the warning and the advice.
ToolResult failed(const std::string& error) {
  return tool_result_ok(std::string(kRefreshSkillsToolName), "⚠️ Refresh failed: " + error + ". 重试或重启 app。",
                        json{{"error", error}, {"refreshed", false}});
}

}  // namespace

async::Task<ToolCatalogEntryMeta> RefreshSkillsTool::catalog_entry() const {
  co_return catalog_tool_meta_or(kRefreshSkillsToolName, kFallbackDescription);
}

async::Task<ToolCallResult> RefreshSkillsTool::call(json input, ToolExecutionContext context) const {
  (void)input;
  (void)context;
  // The local copy shares ownership with the work lambda, so the refresher lives until the scan is
  // over.
  auto refresher = refresher_;
  if (!refresher) co_return failed("skill registry refresher unavailable");
  // The refresh scans the disk.
  auto work = [refresher] { return refresher->refresh(); };
  Status done = co_await async::run_blocking(std::move(work));
  if (!done) co_return failed(done.error().full_text());
  co_return tool_result_ok(std::string(kRefreshSkillsToolName), std::string(kRefreshSkillsDone),
                           json{{"refreshed", true}});
}

}  // namespace tarvo::runtime::tools::builtin::skill
