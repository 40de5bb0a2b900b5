/*
 * Drives the stop tool against a task store seeded with tasks that are running, backgrounded,
 * finished, failed, or tied to another conversation or to none. Refused calls are compared by
 * their full error text, accepted ones by content, data, stored status and cancellation reason.
 * The store lasts for the whole test, so a second stop sees what the first one recorded. The final
 * test uses the store's own conditional status change to cover a task that ends first.
 */
#include "runtime/tools/shell/task_stop_tool.h"

#include <gtest/gtest.h>

namespace tarvo::runtime::tools::shell {
namespace {

using runtime::agent::AsyncTaskStatus;
using runtime::agent::BackgroundTaskType;

// GoogleTest builds a new fixture for each test, so a task killed or completed in one test is
// running again in the next.
class TaskStopTool : public ::testing::Test {
 protected:
  TaskStopTool() {
    context.conversation_id = "conv";
    add("b11111111", "conv", AsyncTaskStatus::Running, BackgroundTaskType::LocalBash, "sleep 30");
    add("a-agent", "conv", AsyncTaskStatus::Backgrounded, BackgroundTaskType::LocalAgent, "research");
    add("b-other", "elsewhere", AsyncTaskStatus::Running, BackgroundTaskType::LocalBash, "x");
    add("b-anywhere", std::nullopt, AsyncTaskStatus::Running, BackgroundTaskType::LocalBash, "");
    add("b-done", "conv", AsyncTaskStatus::Completed, BackgroundTaskType::LocalBash, "echo");
    add("b-failed", "conv", AsyncTaskStatus::Failed, BackgroundTaskType::LocalBash, "false");
  }
  void add(std::string id, std::optional<std::string> conv, AsyncTaskStatus status, BackgroundTaskType type,
           std::string description) {
    store.upsert(runtime::agent::AsyncTaskRecord{id, "/t/" + id, description, std::move(conv), cancellation::new_cancellation_handle(),
                                        status},
                 type);
  }
  // A success gives `<ok>`, which matches no expected error text, so an unexpected stop shows up
  // as a failed comparison.
  std::string error_of(const nlohmann::json& input) {
    auto r = run_task_stop(store, input, context);
    return r ? std::string("<ok>") : tool_error_text(r.error());
  }

  runtime::agent::AsyncTaskStore store;
  ToolExecutionContext context;
};

TEST_F(TaskStopTool, RefusalsLeaveTheTaskUntouched) {
  const std::string invalid = "input validation error for tool 'TaskStop': ";
  const std::string failed = "tool execution failed: ";
  struct Case {
    nlohmann::json input;
    std::string error;
  };
  // Blank and non-string ids count as missing, yet a non-blank id is looked up untrimmed: `
  // b11111111` keeps its space and finds nothing. The type is trimmed before it is quoted, so `
  // Agent ` is reported as `Agent`, and its match is case-sensitive, which refuses `LOCAL_BASH`.
  const Case cases[] = {
      {nlohmann::json::array(), invalid + "missing required string field `task_id`"},
      {{{"task_id", "   "}}, invalid + "missing required string field `task_id`"},
      {{{"task_id", 7}}, invalid + "missing required string field `task_id`"},
      {{{"task_id", "b11111111"}, {"task_type", " Agent "}},
       invalid + "unsupported task_type `Agent`; expected local_agent or local_bash"},
      {{{"task_id", "b11111111"}, {"task_type", "LOCAL_BASH"}},
       invalid + "unsupported task_type `LOCAL_BASH`; expected local_agent or local_bash"},
      {{{"task_id", " b11111111"}}, failed + "No task found with ID:  b11111111"},
      {{{"task_id", "b-other"}}, failed + "Task b-other belongs to a different session"},
      {{{"task_id", "b11111111"}, {"task_type", "local_agent"}},
       failed + "Task b11111111 has type local_bash, not local_agent"},
      {{{"task_id", "b-done"}}, failed + "Task b-done is not running (status: Completed)"},
      {{{"task_id", "b-failed"}}, failed + "Task b-failed is not running (status: Failed)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.input.dump();
  // Three refusals above named this running task with a bad or mismatched type; none may have
  // changed its status or fired its cancellation.
  EXPECT_EQ(store.get("b11111111")->status, AsyncTaskStatus::Running);
  EXPECT_FALSE(cancellation::cancellation_reason(store.get("b11111111")->cancellation).has_value());
}

TEST_F(TaskStopTool, StopsOnceWithTheTaskStoppedReason) {
  struct Case {
    nlohmann::json input;
    std::string content;
    std::string type;
  };
  // `local_shell` is accepted for a local_bash task and reported as `local_bash`; a type that is a
  // number or blank is ignored. A task stored without a conversation can be stopped from `conv`,
  // and Backgrounded is as stoppable as Running.
  const Case cases[] = {
      {{{"task_id", "b11111111"}, {"task_type", "local_shell"}}, "Successfully stopped task: b11111111 (sleep 30)",
       "local_bash"},
      {{{"task_id", "a-agent"}, {"task_type", 3}}, "Successfully stopped task: a-agent (research)", "local_agent"},
      {{{"task_id", "b-anywhere"}, {"task_type", "  "}}, "Successfully stopped task: b-anywhere ()", "local_bash"},
  };
  for (const auto& c : cases) {
    const std::string id = c.input["task_id"];
    auto r = run_task_stop(store, c.input, context);
    ASSERT_TRUE(r.has_value()) << tool_error_text(r.error());
    EXPECT_EQ(r->content, c.content);
    // nlohmann::json sorts object keys, so the expected text is alphabetical. `command` carries
    // the task's description, which the message here leaves out although the content shows it in
    // parentheses.
    EXPECT_EQ(r->data.dump(), nlohmann::json({{"command", store.get(id)->description.value()},
                                              {"message", "Successfully stopped task: " + id},
                                              {"task_id", id},
                                              {"task_type", c.type}})
                                  .dump());
    EXPECT_EQ(store.get(id)->status, AsyncTaskStatus::Killed);
    EXPECT_EQ(cancellation::cancellation_reason(store.get(id)->cancellation), cancellation::CancellationReason::BackgroundRunStopped);
    // The repeated call meets the Killed status left by the first, so it is refused instead of
    // reporting a second success.
    EXPECT_EQ(error_of(c.input), "tool execution failed: Task " + id + " is not running (status: Killed)");
  }
}

TEST_F(TaskStopTool, ATaskThatEndsBeforeTheMarkKeepsItsStatus) {
  // The store's guarded transition is what the tool relies on: once the runner recorded its end, a stop
  // can no longer relabel the task.
  store.set_status("b11111111", AsyncTaskStatus::Completed);
  AsyncTaskStatus current{};
  // The refused transition also reports, through the pointer, the status that blocked it.
  EXPECT_EQ(store.set_status_if_running("b11111111", AsyncTaskStatus::Killed, &current),
            runtime::agent::AsyncTaskStore::Transition::AlreadyTerminal);
  EXPECT_EQ(current, AsyncTaskStatus::Completed);
  EXPECT_EQ(error_of({{"task_id", "b11111111"}}), "tool execution failed: Task b11111111 is not running (status: Completed)");
  EXPECT_EQ(store.get_type("nope"), std::nullopt);
}

}  // namespace
}  // namespace tarvo::runtime::tools::shell
