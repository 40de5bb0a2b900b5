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

#include "common/async/spawn.h"
#include "runtime/agent/inbox.h"
#include "runtime/task/task_v2_store.h"
#include "runtime/tools/builtin/team/task_list.h"
#include "runtime/tools/builtin/team/task_tools.h"
#include "runtime/tools/capability_resolver.h"
#include "runtime/tools/tool_dispatcher.h"
#include "team_fixture.h"

namespace tarvo::runtime::tools::team::testing {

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
  ToolCallResult dispatch(std::string tool, nlohmann::json input, ToolExecutionContext ctx) {
    DispatchOutcome outcome = run(dispatch_tool_call(dispatcher, std::move(tool), std::move(input), std::move(ctx)));
    if (auto* done = std::get_if<dispatch_outcome::Completed>(&outcome)) return done->tool_result;
    if (auto* failed = std::get_if<dispatch_outcome::Failed>(&outcome)) return tl::unexpected(failed->error);
    ADD_FAILURE() << "the dispatch asked for a permission or an interaction";
    return tl::unexpected(execution_failed("unexpected dispatch outcome"));
  }
  ToolCallResult dispatch(std::string tool, nlohmann::json input) {
    return dispatch(std::move(tool), std::move(input), context);
  }

  // Runs every (tool, input, context) at once on the runtime and gives their results in order.
  struct Call {
    std::string tool;
    nlohmann::json input;
    ToolExecutionContext context;
  };
  std::vector<ToolCallResult> dispatch_concurrently(std::vector<Call> calls) {
    auto results = std::make_shared<std::vector<std::optional<ToolCallResult>>>(calls.size());
    auto all = [](async::Executor ex, std::shared_ptr<const ToolDispatcher> d, std::vector<Call> calls,
                  std::shared_ptr<std::vector<std::optional<ToolCallResult>>> out) -> async::Task<void> {
      std::vector<async::TaskHandle> handles;
      for (std::size_t i = 0; i < calls.size(); ++i) {
        auto one = [d, call = std::move(calls[i]), out, i]() -> async::Task<void> {
          DispatchOutcome outcome = co_await dispatch_tool_call(d, call.tool, call.input, call.context);
          if (auto* done = std::get_if<dispatch_outcome::Completed>(&outcome)) {
            (*out)[i] = done->tool_result;
          } else if (auto* failed = std::get_if<dispatch_outcome::Failed>(&outcome)) {
            (*out)[i] = tl::unexpected(failed->error);
          }
        };
        handles.push_back(async::spawn(ex, std::move(one)));
      }
      for (auto& handle : handles) {
        Status joined = co_await handle.join();
        EXPECT_TRUE(joined) << joined.error().message();
      }
    };
    run(all(rt.executor(), dispatcher, std::move(calls), results));
    std::vector<ToolCallResult> flat;
    for (auto& result : *results) {
      if (!result) {
        ADD_FAILURE() << "a concurrent call did not complete";
        flat.push_back(tl::unexpected(execution_failed("no result")));
      } else {
        flat.push_back(std::move(*result));
      }
    }
    return flat;
  }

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
  void form_team() {
    lead_inbox = new_agent_inbox();
    TeamRecord team;
    team.session_id = "conv-1";
    team.team_name = "alpha";
    TeamHandle handle = new_team_handle(std::move(team));
    ASSERT_TRUE(run(teams->insert_team("conv-1", "alpha", handle)));
    ASSERT_TRUE(run(names->register_agent_name("conv-1", "alpha", "team-lead", "id-lead")));
    ASSERT_TRUE(run(names->register_agent_name("conv-1", "alpha", "researcher", "id-researcher")));
    run(inboxes->register_agent_inbox("conv-1", "alpha", "id-lead", lead_inbox));
    context.active_team_name = "alpha";
    teammate = context;
    teammate.agent_id = "id-researcher";
  }
  // The texts the lead's inbox holds, each with its sender's label.
  std::vector<std::pair<std::string, std::string>> lead_messages() {
    std::vector<std::pair<std::string, std::string>> out;
    for (InboxItem& item : run(drain_agent_inbox(lead_inbox))) {
      auto* message = std::get_if<InboxMessage>(&item);
      if (!message) {
        ADD_FAILURE() << "the lead's inbox holds something other than a message";
        continue;
      }
      EXPECT_EQ(message->message.value("type", ""), "text");
      out.emplace_back(message->from.label(), message->message.value("content", ""));
    }
    return out;
  }

  std::filesystem::path store_root = temp.path() / "store";
  std::filesystem::path tasks_dir = store_root / "conversations" / "conv-1" / "tasks";
  std::shared_ptr<ToolDispatcher> dispatcher =
      std::make_shared<ToolDispatcher>(std::make_shared<StorelessCapabilityResolver>());
  std::shared_ptr<AgentInbox> lead_inbox;
  ToolExecutionContext teammate;
};

}  // namespace tarvo::runtime::tools::team::testing
