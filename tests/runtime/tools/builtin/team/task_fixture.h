#pragma once
// The team fixture with a task list under a temporary storage root, the five task tools behind the real
// dispatcher, and helpers that read and plant task files.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/agent/inbox.h"
#include "runtime/task/task_v2_store.h"
#include "runtime/tools/builtin/team/task_list.h"
#include "runtime/tools/builtin/team/task_tools.h"
#include "runtime/tools/capability_resolver.h"
#include "runtime/tools/tool_dispatcher.h"
#include "team_fixture.h"

namespace tarvo::runtime::tools::builtin::team::testing {

class TaskFixture : public TeamFixture {
 protected:
  TaskFixture() {
    context.storage_root = store_root.string();
    for (std::shared_ptr<const RuntimeTool> tool :
         {std::shared_ptr<const RuntimeTool>(std::make_shared<TaskCreateTool>()),
          std::shared_ptr<const RuntimeTool>(std::make_shared<TaskGetTool>()),
          std::shared_ptr<const RuntimeTool>(std::make_shared<TaskListTool>()),
          std::shared_ptr<const RuntimeTool>(std::make_shared<TaskClaimTool>()),
          std::shared_ptr<const RuntimeTool>(std::make_shared<TaskUpdateTool>())})
      dispatcher->register_tool(std::move(tool));
  }

  // One call through the dispatcher: the tool's result, or its error.
  ToolCallResult dispatch(std::string tool, nlohmann::json input, ToolExecutionContext ctx);
  ToolCallResult dispatch(std::string tool, nlohmann::json input);

  // Runs every (tool, input, context) at once on the runtime and gives their results in order.
  struct Call {
    std::string tool;
    nlohmann::json input;
    ToolExecutionContext context;
  };
  std::vector<ToolCallResult> dispatch_concurrently(std::vector<Call> calls);

  std::filesystem::path task_file(const std::string& name) const { return tasks_dir / (name + ".json"); }
  std::string file_text(const std::string& name) const { return read_all(task_file(name)); }
  task::TaskRecord stored(const std::string& name) const {
    auto record = task::task_record_from_json(file_text(name));
    EXPECT_TRUE(record) << name << ": " << record.error().message();
    return record ? *record : task::TaskRecord{};
  }
  void plant(const std::string& file_name, task::TaskRecord record) const {
    std::filesystem::create_directories(tasks_dir);
    std::ofstream(task_file(file_name), std::ios::binary) << task::task_record_to_json(record);
  }
  static task::TaskRecord record(std::string id, std::string subject = "S") {
    task::TaskRecord r;
    r.id = std::move(id);
    r.subject = std::move(subject);
    r.description = "D";
    r.session_id = "conv-1";
    r.parent_run_id = "run-1";
    return r;
  }
  void create_tasks(int count) {
    for (int i = 0; i < count; ++i) {
      auto created = dispatch("TaskCreate", nlohmann::json{{"subject", "T" + std::to_string(i + 1)}, {"description", "D"}});
      ASSERT_TRUE(created) << error_text(created);
    }
  }

  // A team "alpha" with a lead (inbox registered) and a teammate "researcher"; `teammate` is its context.
  void form_team();
  // The texts the lead's inbox holds, each with its sender's label.
  std::vector<std::pair<std::string, std::string>> lead_messages();

  std::filesystem::path store_root = temp.path() / "store";
  std::filesystem::path tasks_dir = store_root / "conversations" / "conv-1" / "tasks";
  std::shared_ptr<ToolDispatcher> dispatcher =
      std::make_shared<ToolDispatcher>(std::make_shared<StorelessCapabilityResolver>());
  std::shared_ptr<runtime::agent::AgentInbox> lead_inbox;
  ToolExecutionContext teammate;
};

}  // namespace tarvo::runtime::tools::builtin::team::testing
