#pragma once
// The task list tools: TaskCreate, TaskGet, TaskList, TaskClaim and TaskUpdate over the task files of the
// call's task list. Each call's file work runs on the blocking pool; a claim and an update hold the folder's
// lock from the load through the rewrite, so two agents never both take one task and concurrent updates
// lose nothing. A change made by a teammate is then reported to the lead.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/task/task_v2_store.h"
#include "runtime/tools/builtin/team/team_tool.h"

namespace tarvo::runtime::tools::builtin::team {

class TaskCreateTool final : public TeamTool {
 public:
  TaskCreateTool() : TeamTool("TaskCreate") {}
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;
};

class TaskGetTool final : public TeamTool {
 public:
  TaskGetTool() : TeamTool("TaskGet") {}
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;
};

class TaskListTool final : public TeamTool {
 public:
  TaskListTool() : TeamTool("TaskList") {}
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;
};

class TaskClaimTool final : public TeamTool {
 public:
  TaskClaimTool() : TeamTool("TaskClaim") {}
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;
};

class TaskUpdateTool final : public TeamTool {
 public:
  TaskUpdateTool() : TeamTool("TaskUpdate") {}
  async::Task<ToolCallResult> call(nlohmann::json input, ToolExecutionContext context) const override;
};

// pending, in_progress and completed; anything else is input validation "unsupported task status `x`".
tl::expected<task::TaskStatus, ToolError> parse_task_status(std::string_view text);

// Task id -> the ids it blocks.
using BlockingGraph = std::map<std::string, std::set<std::string>>;

// Whether `target` is reachable from `start`; when it is, `path` holds the way, start first, target last.
bool find_blocking_path(const BlockingGraph& graph, const std::string& start, const std::string& target,
                        std::set<std::string>& visited, std::vector<std::string>& path);

// The message of the first new edge (blocker, blocked) that blocks a task by itself or closes a cycle with the
// links of `records`; none when every edge is sound.
std::optional<std::string> check_blocking_cycles(const std::vector<task::TaskRecord>& records,
                                                 const std::vector<std::pair<std::string, std::string>>& edges);

}  // namespace tarvo::runtime::tools::builtin::team
