// RefreshSkills: every call rescans (no throttle) and reports success or the refresher's error as an
// ordinary result.
#include "runtime/tools/builtin/skill/refresh_skills_tool.h"

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "runtime/tools/builtin/skill/skill_tool_harness.h"

namespace tarvo::runtime::tools::builtin::skill {
namespace {

using nlohmann::json;

// Each test drives the tool through a coroutine run to completion on the harness runtime, with
// refresher_ as the shared state that shows what happened. ScanRefresher counts calls, rescans the
// temporary roots into registry_, or returns a preset failure text before it scans.
class RefreshSkillsTool : public testing::SkillHarness {
 protected:
  ToolCallResult call(json input = json::object()) {
    builtin::skill::RefreshSkillsTool tool(refresher_);
    return run(tool.call(std::move(input), context_));
  }
};

TEST_F(RefreshSkillsTool, EveryCallRescansAndReportsSuccess) {
  scan();
  // Written after scan(), so the index does not hold it yet and only a rescan by the tool can add
  // it.
  user_skill("fresh");
  for (int i = 1; i <= 2; ++i) {
    auto result = call(json{{"ignored", i}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->tool_name, "RefreshSkills");
    EXPECT_EQ(result->content, "✅ Skill registry refreshed. 新增或修改后的技能下一 turn 可用。");
    EXPECT_EQ(result->data, (json{{"refreshed", true}}));
    EXPECT_FALSE(result->is_error);
    // The counter must keep step with i: a throttled second call would leave it at 1.
    EXPECT_EQ(refresher_->calls, i);
  }
  std::lock_guard lock(registry_->mutex);
  EXPECT_TRUE(registry_->index.contains((user_root_ / "fresh").string()));
}

TEST_F(RefreshSkillsTool, AFailedRefreshIsAWarningNotAToolError) {
  // A non-empty text makes refresh() fail before it touches the folders or the index.
  refresher_->failure = "load_skill_roots failed: read dir '/gone': No such file or directory";
  auto result = call();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->content,
            "⚠️ Refresh failed: load_skill_roots failed: read dir '/gone': No such file or directory. 重试或重启 app。");
  // The raw failure text travels in data, while content wraps it in a sentence for the reader.
  EXPECT_EQ(result->data, (json{{"error", refresher_->failure}, {"refreshed", false}}));
}

TEST_F(RefreshSkillsTool, DescriptionIsTheCatalogText) {
  builtin::skill::RefreshSkillsTool tool(refresher_);
  auto entry = run(tool.catalog_entry());
  EXPECT_EQ(entry.name, "RefreshSkills");
  EXPECT_TRUE(entry.description.starts_with("通知 Tarvo 重新扫描用户技能目录"));
  EXPECT_TRUE(entry.description.ends_with("Skill 加载内容会使用最新磁盘版本。"));
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::skill
