#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "support/wait.h"
#include "task_fixture.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_text;

class TaskClaimTool_ : public testing::TaskFixture {
 protected:
  ToolCallResult claim(const std::string& id, std::optional<std::string> agent) {
    ToolExecutionContext ctx = context;
    ctx.agent_id = std::move(agent);
    return dispatch("TaskClaim", json{{"taskId", id}}, std::move(ctx));
  }
};
using TaskClaimTool = TaskClaimTool_;

TEST_F(TaskClaimTool, FreeTasksAreTakenAndOwnedOnesAreNot) {
  struct Case {
    const char* label;
    std::optional<std::string> owner;
    task::TaskStatus status;
    std::optional<std::string> caller;
    std::string answer;  // content, or the error text
    std::optional<std::string> owner_after;
  };
  const Case cases[] = {
      {"unowned", std::nullopt, task::TaskStatus::pending, "id-a", "Task #1 claimed by id-a", "id-a"},
      {"open to anyone", "*", task::TaskStatus::in_progress, "id-a", "Task #1 claimed by id-a", "id-a"},
      {"completed stays completed", std::nullopt, task::TaskStatus::completed, "id-a", "Task #1 claimed by id-a",
       "id-a"},
      {"no agent id", std::nullopt, task::TaskStatus::pending, std::nullopt, "Task #1 claimed by unknown-agent",
       "unknown-agent"},
      {"own task", "id-a", task::TaskStatus::pending, "id-a", "Task #1 already owned by you (id-a)", "id-a"},
      {"unknown-agent again", "unknown-agent", task::TaskStatus::pending, std::nullopt,
       "Task #1 already owned by you (unknown-agent)", "unknown-agent"},
      {"someone else's", "researcher", task::TaskStatus::pending, "id-a",
       "tool execution failed: task already claimed by 'researcher'", "researcher"},
      {"empty owner is an owner", "", task::TaskStatus::pending, "id-a",
       "tool execution failed: task already claimed by ''", ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(tasks_dir);
    task::TaskRecord planted = record("1");
    planted.owner = c.owner;
    planted.status = c.status;
    plant("1", planted);
    const std::string before = file_text("1");
    auto claimed = claim("1", c.caller);
    EXPECT_EQ(claimed ? claimed->content : error_text(claimed), c.answer) << c.label;
    const task::TaskRecord after = stored("1");
    EXPECT_EQ(after.owner, c.owner_after) << c.label;
    EXPECT_EQ(after.status, c.status) << c.label;
    if (c.owner == c.owner_after) {
      EXPECT_EQ(file_text("1"), before) << c.label << ": nothing is written";
    }
    if (claimed) {
      EXPECT_EQ(claimed->data["task"], task_record_json(after)) << c.label;
      EXPECT_EQ(claimed->data.dump().rfind(R"({"success":true,"task":{)", 0), 0u) << c.label;
      EXPECT_EQ(claimed->data["taskId"], "1");
    }
  }
  EXPECT_EQ(error_text(claim("8", "id-a")), "tool execution failed: Task #8 not found");
  EXPECT_EQ(error_text(call(::tarvo::runtime::tools::builtin::team::TaskClaimTool(), json{{"taskId", " "}})),
            "input validation error for tool 'TaskClaim': missing required string field `taskId`");
}

TEST_F(TaskClaimTool, ReclaimTellsTheLeadOnce) {
  form_team();
  plant("1", record("1"));
  ASSERT_TRUE(dispatch("TaskClaim", json{{"taskId", "1"}}, teammate));
  ASSERT_TRUE(dispatch("TaskClaim", json{{"taskId", "1"}}, teammate));
  auto messages = lead_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].second.substr(0, messages[0].second.find('\n')),
            "<task-notification id=\"1\" actor=\"researcher\" action=\"claimed\">");
}

TEST_F(TaskClaimTool, AFileHoldingAnotherIdIsRewrittenAsThatTasksFile) {
  plant("3", record("4", "four"));
  const std::string three = file_text("3");
  EXPECT_EQ(error_text(claim("3", "id-a")), "tool execution failed: task not found: 4");
  EXPECT_EQ(file_text("3"), three);

  plant("4", record("4", "old four"));
  auto claimed = claim("3", "id-a");
  ASSERT_TRUE(claimed) << error_text(claimed);
  EXPECT_EQ(claimed->content, "Task #3 claimed by id-a");
  EXPECT_EQ(file_text("3"), three);
  EXPECT_EQ(stored("4").owner, "id-a");
  EXPECT_EQ(stored("4").subject, "four");
}

TEST_F(TaskClaimTool, ExactlyOneOfManyConcurrentClaimantsWins) {
  plant("1", record("1"));
  std::vector<Call> calls;
  for (int i = 0; i < 32; ++i) {
    ToolExecutionContext ctx = context;
    ctx.agent_id = "agent-" + std::to_string(i);
    calls.push_back({"TaskClaim", json{{"taskId", "1"}}, std::move(ctx)});
  }
  std::vector<std::string> winners;
  std::vector<std::string> refusals;
  for (const ToolCallResult& result : dispatch_concurrently(std::move(calls))) {
    if (result) {
      winners.push_back(result->data["task"]["owner"].get<std::string>());
    } else {
      refusals.push_back(error_text(result));
    }
  }
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(stored("1").owner, winners[0]);
  ASSERT_EQ(refusals.size(), 31u);
  for (const std::string& refusal : refusals)
    EXPECT_EQ(refusal, "tool execution failed: task already claimed by '" + winners[0] + "'");
}

// Both claimants are made to wait on the folder lock at once, so a claim that loaded and decided before
// taking the lock would see the task free in both and write twice.
TEST_F(TaskClaimTool, ClaimantsLinedUpOnTheLockGiveOneWinner) {
  plant("1", record("1"));
  auto location = resolve_task_list_location(context);
  ASSERT_TRUE(location);
  auto held = std::make_unique<Result<task::TaskV2Store::Hold>>(location->store.hold());
  ASSERT_TRUE(*held);

  auto results = std::make_shared<std::vector<std::optional<ToolCallResult>>>(2);
  std::vector<async::TaskHandle> handles;
  for (std::size_t i = 0; i < 2; ++i) {
    ToolExecutionContext ctx = context;
    ctx.agent_id = "agent-" + std::to_string(i);
    std::shared_ptr<const RuntimeTool> tool = dispatcher->find_tool("TaskClaim");
    json input = {{"taskId", "1"}};
    auto one = [tool, input, ctx, results, i]() -> async::Task<void> {
      ToolCallResult result = co_await tool->call(input, ctx);
      (*results)[i] = std::move(result);
    };
    handles.push_back(async::spawn(rt.executor(), std::move(one)));
  }
  ASSERT_TRUE(test::wait_until([&] { return location->store.lock_waiters() == 2; }))
      << "both claims should be waiting for the folder lock";
  held.reset();
  for (auto& handle : handles) ASSERT_TRUE(run(handle.join()));

  int winners = 0;
  for (auto& result : *results) {
    ASSERT_TRUE(result.has_value());
    if (*result) ++winners;
  }
  EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::team
