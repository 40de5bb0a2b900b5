/*
 * Covers foreground launches that outlive their time budget and become background tasks, and the
 * reporting done when a background worker ends. Time is a manual clock: a test starts a call,
 * waits until the expected sleepers are registered, then advances the clock to choose which side
 * finishes first. A launch ends as text, as a handle followed later by one notice, or as a
 * failure. The completion tests check the transcript line, the notice, the task status and the
 * idle event, partly by calling the completion step directly.
 */
#include <gtest/gtest.h>

#include "runtime/agent/worker_tasks.h"

#include "common/async/spawn.h"

#include "common/async/task.h"
#include "runtime/tools/builtin/agent/spawn_fixture.h"
#include "runtime/tools/shell/task_stop_tool.h"
#include "support/log_capture.h"

namespace tarvo::runtime::tools::builtin::agent::testing {
namespace {

using namespace std::chrono_literals;
// Several I/O threads, so the worker's end and the launch's timer really run side by side.
class ForegroundPromotion : public SpawnFixture {
 protected:
  // Static because it is called while the base class is being constructed, before this object
  // exists.
  static async::Runtime::Options parallel() {
    async::Runtime::Options options = test::checked_runtime_options();
    options.io_threads = 4;
    return options;
  }
  ForegroundPromotion() : SpawnFixture(parallel()) {}
};
using BackgroundCompletion = SpawnFixture;

nlohmann::json call_input(std::optional<std::uint64_t> budget) {
  nlohmann::json input = {
      {"prompt", "look around"}, {"description", "survey"}, {"subagent_type", "general-purpose"}};
  // Without a budget the key is left out altogether, so the launcher's default applies.
  if (budget) input["_auto_background_after_ms"] = *budget;
  return input;
}

TEST_F(ForegroundPromotion, FastWorkerAnswersSlowWorkerMovesToTheBackground) {
  services.worker = sleeps_then_answers(50ms, "found it");
  AgentTool agent_tool = tool();
  auto fast = start(agent_tool.call(call_input(1000), context));
  // The two sleepers are the worker's 50 ms sleep and the 1000 ms budget timer. Advancing before
  // both are registered would let the late one count from the new time and never come due.
  wait_sleepers(2);
  clock.advance(50ms);
  ToolCallResult answer = await_future(fast);
  ASSERT_TRUE(answer) << tool_error_text(answer.error());
  EXPECT_EQ(answer->content, "found it");
  // A plain text answer carries no structured data.
  EXPECT_TRUE(answer->data.is_null());
  clock.advance(1000ms);  // the budget's timer was dropped with the launch
  EXPECT_EQ(notifications->size(), 0u);

  services.worker = sleeps_then_answers(2000ms, "late");
  AgentTool slow_tool = tool();
  auto slow = start(slow_tool.call(call_input(100), context));
  wait_sleepers(2);
  // Reaches the budget of 100 ms while the worker has slept only 100 of its 2000 ms, so the launch
  // is promoted.
  clock.advance(100ms);
  ToolCallResult handle = await_future(slow);
  ASSERT_TRUE(handle) << tool_error_text(handle.error());
  nlohmann::json reply = nlohmann::json::parse(handle->content);
  // The id is generated, so it is read from the reply first and then used to build the exact text
  // expected.
  const std::string id = reply["agent_id"];
  EXPECT_EQ(handle->content, "{\"agent_id\":\"" + id +
                                 "\",\"assistant_auto_backgrounded\":true,\"auto_background_after_ms\":100,"
                                 "\"name\":null,\"status\":\"async_launched\",\"task_id\":\"" +
                                 id + "\",\"task_type\":\"local_agent\"}");
  EXPECT_EQ(runtime::agent::get_async_task_type(*tasks, id), runtime::agent::BackgroundTaskType::LocalAgent);
  EXPECT_EQ(tasks->get(id)->description, "survey");
  EXPECT_EQ(tasks->get(id)->transcript_path, transcript_of(id));

  // The worker has 1900 ms left, which this step covers.
  clock.advance(2000ms);
  // The notice and the status are awaited separately, so the test does not depend on which of them
  // appears first.
  ASSERT_TRUE(test::wait_until([&] { return notifications->size() == 1; })) << "no completion notice";
  ASSERT_TRUE(test::wait_until([&] { return tasks->get(id)->status == runtime::agent::AsyncTaskStatus::Completed; }));
  EXPECT_EQ(read_lines(transcript_of(id)).back(), "{\"role\":\"assistant\",\"content\":\"late\"}");
  EXPECT_NE(notifications->drain().front().text.find("completed"), std::string::npos);
}

// The worker's end and the budget fall on the same tick: either the call answers the text and nothing is
// left behind, or it answers a handle and exactly one notice follows.
TEST_F(ForegroundPromotion, CoincidingEndAndBudgetYieldExactlyOneReport) {
  services.worker = sleeps_then_answers(5ms, "tie");
  auto launch = launcher();
  int completed = 0, backgrounded = 0;
  // Which side wins a tie depends on thread scheduling, and both results are valid. Many rounds
  // make it likelier that a report that is lost or sent twice shows up.
  for (int i = 0; i < 1000; ++i) {
    runtime::agent::SubagentLaunchRequest request;
    request.subagent_type = "general-purpose";
    request.auto_background_after_ms = 5;
    runtime::agent::SubagentParentContext parent = parent_context_from(context);
    auto outcome = start(launch->launch_foreground(request, parent));
    // Both the worker and the budget must be sleeping before the clock moves, or they would not
    // come due on the same 5 ms tick.
    wait_sleepers(2);
    clock.advance(5ms);
    runtime::agent::SubagentLaunchOutcome got = await_future(outcome);
    if (std::holds_alternative<runtime::agent::LaunchCompleted>(got)) {
      ++completed;
      EXPECT_EQ(std::get<runtime::agent::LaunchCompleted>(got).text, "tie");
    } else {
      ASSERT_TRUE(std::holds_alternative<runtime::agent::LaunchAutoBackgrounded>(got)) << "run " << i << " failed";
      ++backgrounded;
      const std::string id = std::get<runtime::agent::LaunchAutoBackgrounded>(got).task_id;
      // The worker of a promoted run has to finish before the notices are counted; otherwise its
      // notice could land in a later round.
      ASSERT_TRUE(test::wait_until([&] {
        return tasks->get(id)->status == runtime::agent::AsyncTaskStatus::Completed;
      })) << "run "
          << i;
    }
    // The queue is not drained, so its size is a running total: a promoted run adds exactly one
    // notice and a completed run adds none.
    ASSERT_EQ(notifications->size(), static_cast<std::size_t>(backgrounded)) << "run " << i;
  }
  EXPECT_EQ(completed + backgrounded, 1000);
}

TEST_F(ForegroundPromotion, BudgetDefaultsAndZeroIsOneMillisecond) {
  // The backgrounded workers wait for their stop: the host's stop ends them before the runtime stops.
  auto workers = std::make_shared<runtime::agent::AgentWorkerTasks>();
  services.base.worker_tasks = workers;
  services.worker = answers_after_stop("x");
  auto launch = launcher();
  // These requests skip the tool's parser, so turning 0 into 1 ms and a missing budget into 15000
  // ms is the launcher's own work here.
  const struct {
    std::optional<std::uint64_t> requested;
    std::chrono::milliseconds deadline;
  } cases[] = {{std::nullopt, 15000ms}, {0, 1ms}, {250, 250ms}};
  for (const auto& c : cases) {
    runtime::agent::SubagentLaunchRequest request;
    request.subagent_type = "explore";
    request.auto_background_after_ms = c.requested;
    auto outcome = start(launch->launch_foreground(request, parent_context_from(context)));
    // Only the budget timer sleeps on the clock, as this worker waits for cancellation. The next
    // deadline is therefore the budget itself.
    wait_sleepers(1);
    EXPECT_EQ(*clock.next_deadline() - clock.now(), c.deadline);
    clock.advance(c.deadline);
    runtime::agent::SubagentLaunchOutcome got = await_future(outcome);
    ASSERT_TRUE(std::holds_alternative<runtime::agent::LaunchAutoBackgrounded>(got));
    // The outcome reports the budget actually applied, so a request of 0 comes back as 1.
    EXPECT_EQ(std::get<runtime::agent::LaunchAutoBackgrounded>(got).budget_ms,
              static_cast<std::uint64_t>(c.deadline.count()));
  }
  run(workers->stop());
  EXPECT_EQ(workers->running(), 0u);
}

TEST_F(ForegroundPromotion, ParentCancelledBeforePromotionStopsTheWorkerAndLeavesNothing) {
  // Lets the test get hold of the handle created for the worker. A promise cannot be copied, so it
  // is held by a shared pointer that the worker function can copy. It can be set only once, which
  // suits the single launch in this test.
  auto worker_handle = std::make_shared<std::promise<cancellation::CancellationHandle>>();
  services.worker = [worker_handle](runtime::agent::SubagentWorkerSetup setup) -> async::Task<Result<runtime::agent::SubagentRunOutput>> {
    worker_handle->set_value(setup.cancellation);
    co_await cancellation::wait_for_cancellation(setup.cancellation);
    co_return run_output("ignored");
  };
  AgentTool agent_tool = tool();
  auto answer = start(agent_tool.call(call_input(std::nullopt), context));
  auto handle_future = worker_handle->get_future();
  // Receiving the handle proves that the worker is running, so the cancellation below hits a live
  // worker before promotion.
  ASSERT_EQ(handle_future.wait_for(test::kWaitLimit), std::future_status::ready);
  cancellation::CancellationHandle worker = handle_future.get();
  EXPECT_NE(worker, context.cancellation);
  // The reason differs on purpose from the one expected on the worker: the parent is interrupted,
  // while the worker must show UserCancelled. The launch thus cancels the worker with its own
  // reason and does not pass on the parent's.
  cancellation::cancel_handle_with_reason(context.cancellation, cancellation::CancellationReason::UserInterrupt);
  ToolCallResult got = await_future(answer);
  ASSERT_FALSE(got);
  EXPECT_EQ(tool_error_text(got.error()),
            "tool execution failed: sub-agent launch failed: Sub-agent 'general-purpose' cancelled before "
            "auto-background promotion");
  EXPECT_EQ(cancellation::cancellation_reason(worker), cancellation::CancellationReason::UserCancelled);
  // The caller already has the failure as its answer, so no notice may follow.
  EXPECT_EQ(notifications->size(), 0u);
}

TEST_F(ForegroundPromotion, AfterPromotionTheParentsCancellationDoesNotReachTheWorker) {
  auto worker_handle = std::make_shared<std::promise<cancellation::CancellationHandle>>();
  services.worker = [worker_handle](runtime::agent::SubagentWorkerSetup setup) -> async::Task<Result<runtime::agent::SubagentRunOutput>> {
    worker_handle->set_value(setup.cancellation);
    co_await cancellation::wait_for_cancellation(setup.cancellation);
    co_return run_output("stopped late");
  };
  AgentTool agent_tool = tool();
  auto answer = start(agent_tool.call(call_input(10), context));
  // One sleeper is enough, the budget timer, because the worker waits for its handle and not for
  // the clock.
  wait_sleepers(1);
  clock.advance(10ms);
  ASSERT_TRUE(await_future(answer));
  cancellation::CancellationHandle worker = worker_handle->get_future().get();
  cancellation::cancel_handle_with_reason(context.cancellation, cancellation::CancellationReason::UserCancelled);
  // Once promoted, the worker is cut off from the turn that started it. Only its own handle can
  // still stop it.
  EXPECT_EQ(cancellation::cancellation_reason(worker), std::nullopt);
  cancellation::cancel_handle_with_reason(worker, cancellation::CancellationReason::UserCancelled);  // let the worker end
  ASSERT_TRUE(test::wait_until([&] { return notifications->size() == 1; }));
}

TEST_F(ForegroundPromotion, AbandonedLaunchStopsItsWorker) {
  auto worker_handle = std::make_shared<std::promise<cancellation::CancellationHandle>>();
  services.worker = [worker_handle](runtime::agent::SubagentWorkerSetup setup) -> async::Task<Result<runtime::agent::SubagentRunOutput>> {
    worker_handle->set_value(setup.cancellation);
    co_await cancellation::wait_for_cancellation(setup.cancellation);
    co_return run_output("unheard");
  };
  auto launch = launcher();
  runtime::agent::SubagentLaunchRequest request;
  request.subagent_type = "explore";
  runtime::agent::SubagentParentContext parent = parent_context_from(context);
  // The launch runs as a separate task so that the test can abort it midway, as happens when the
  // caller goes away.
  async::TaskHandle waiting = async::spawn(rt.executor(), [launch, request, parent]() -> async::Task<void> {
    (void)co_await launch->launch_foreground(request, parent);
  });
  auto handle_future = worker_handle->get_future();
  ASSERT_EQ(handle_future.wait_for(test::kWaitLimit), std::future_status::ready);
  cancellation::CancellationHandle worker = handle_future.get();
  // Ensures that the launch has reached its timed wait, so the abort strikes while it is waiting
  // for the worker.
  wait_sleepers(1);
  waiting.abort();
  // Neither the parent's handle nor the worker's was cancelled by the test, so the reason can only
  // come from the launch being torn down.
  ASSERT_TRUE(test::wait_until([&] { return cancellation::cancellation_reason(worker).has_value(); }))
      << "the worker of an abandoned launch kept running";
  EXPECT_EQ(notifications->size(), 0u);
}

TEST_F(ForegroundPromotion, WorkerFailuresBecomeTheirTexts) {
  struct Case {
    runtime::agent::SubagentWorkerFn worker;
    std::string text;
  };
  // A returned error is worded "failed" and a thrown exception "panicked". The text of a
  // std::exception is kept, while a thrown int offers none and gets the fixed phrase.
  const Case cases[] = {
      {[](runtime::agent::SubagentWorkerSetup) -> async::Task<Result<runtime::agent::SubagentRunOutput>> { co_return fail("model refused"); },
       "Sub-agent 'explore' failed: model refused"},
      {[](runtime::agent::SubagentWorkerSetup) -> async::Task<Result<runtime::agent::SubagentRunOutput>> {
         throw std::runtime_error("index out of range");
         // Not reached, but the co_return makes the lambda a coroutine. Without it the exception
         // would leave the plain call instead of surfacing when the task is awaited.
         co_return run_output("");
       },
       "Sub-agent 'explore' panicked: index out of range"},
      {[](runtime::agent::SubagentWorkerSetup) -> async::Task<Result<runtime::agent::SubagentRunOutput>> {
         throw 42;
         co_return run_output("");
       },
       "Sub-agent 'explore' panicked: panic with non-string payload"},
  };
  for (const Case& c : cases) {
    services.worker = c.worker;
    runtime::agent::SubagentLaunchRequest request;
    request.subagent_type = "explore";
    runtime::agent::SubagentLaunchOutcome got = run(launcher()->launch_foreground(request, parent_context_from(context)));
    ASSERT_TRUE(std::holds_alternative<runtime::agent::LaunchFailed>(got)) << c.text;
    EXPECT_EQ(std::get<runtime::agent::LaunchFailed>(got).error, c.text);
  }
  EXPECT_EQ(notifications->size(), 0u);
}

// A promoted sub-agent stopped with TaskStop keeps Killed and reports the stop, not its late answer.
TEST_F(BackgroundCompletion, StoppedTaskReportsTheStopAndKeepsKilled) {
  // Stopping the task is what makes this worker answer, so its result arrives after the task was
  // marked as killed.
  services.worker = answers_after_stop("late answer");
  AgentTool agent_tool = tool();
  auto answer = start(agent_tool.call(call_input(100), context));
  wait_sleepers(1);
  clock.advance(100ms);
  ToolCallResult handle = await_future(answer);
  ASSERT_TRUE(handle);
  const std::string id = nlohmann::json::parse(handle->content)["task_id"];

  // Takes the task's id from the handle, as a caller of the stop tool would.
  ToolCallResult stopped = shell::run_task_stop(*tasks, {{"task_id", id}}, context);
  ASSERT_TRUE(stopped) << tool_error_text(stopped.error());
  ASSERT_TRUE(test::wait_until([&] { return notifications->size() == 1; })) << "no stop notice";
  // The late success must not overwrite the status set by the stop.
  EXPECT_EQ(tasks->get(id)->status, runtime::agent::AsyncTaskStatus::Killed);
  // The transcript records the stop as an error line in place of the worker's answer.
  EXPECT_EQ(read_lines(transcript_of(id)).back(),
            "{\"role\":\"tool\",\"content\":\"\",\"error\":\"Agent 'general-purpose' was stopped before "
            "completion.\"}");
  const std::string notice = notifications->drain().front().text;
  EXPECT_NE(notice.find("killed"), std::string::npos);
  EXPECT_EQ(notice.find("late answer"), std::string::npos);
}

TEST_F(BackgroundCompletion, EachOutcomeWritesItsLineNoticeAndStatus) {
  struct Case {
    runtime::agent::SubagentWorkerOutcome outcome;
    std::string line;
    std::string status;
    runtime::agent::AsyncTaskStatus final_status;
  };
  // Errors and panics share the failed status and differ only in the transcript, where a panic's
  // text gets the prefix "panic: ".
  const Case cases[] = {
      {runtime::agent::WorkerSucceeded{*run_output("done well")}, "{\"role\":\"assistant\",\"content\":\"done well\"}",
       "completed", runtime::agent::AsyncTaskStatus::Completed},
      {runtime::agent::WorkerErrored{"quota"}, "{\"role\":\"tool\",\"content\":\"\",\"error\":\"quota\"}", "failed",
       runtime::agent::AsyncTaskStatus::Failed},
      {runtime::agent::WorkerPanicked{"bad state"}, "{\"role\":\"tool\",\"content\":\"\",\"error\":\"panic: bad state\"}",
       "failed", runtime::agent::AsyncTaskStatus::Failed},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh id for each row gives it its own record and transcript file, so the whole file can
    // be compared with a single line.
    const std::string id = "task-" + std::to_string(++n);
    // Registration comes first, because completion updates the status of an existing record.
    tasks->register_async_task({"d", std::nullopt}, id, transcript_of(id), cancellation::new_cancellation_handle(),
                               "conv-1");
    SubagentCompletionContext ctx{id,       transcript_of(id), "call-1",
                                  "conv-1", "explore",         "run-1",
                                  tasks,    notifications,     services.base.event_sink};
    run(complete_background_subagent(ctx, c.outcome));
    EXPECT_EQ(read_lines(transcript_of(id)), std::vector<std::string>{c.line});
    EXPECT_EQ(tasks->get(id)->status, c.final_status);
    // Draining empties the queue, so the count of one applies to this row alone.
    auto queued = notifications->drain();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_NE(queued[0].text.find(c.status), std::string::npos) << queued[0].text;
    EXPECT_EQ(queued[0].parent_run_id, "run-1");
  }
  // One child AgentIdle per completion, for the parent's run.
  std::size_t idle = 0;
  // Read after the loop, so the snapshot covers all three completions and the expected total is
  // one event per row.
  for (const events::RuntimeEventEnvelope& e : bus.replay_snapshot()) {
    if (const auto* ev = std::get_if<events::event::AgentIdle>(&e.event)) {
      ++idle;
      EXPECT_TRUE(ev->is_child);
      EXPECT_EQ(e.run_id, "run-1");
    }
  }
  EXPECT_EQ(idle, 3u);
}

TEST_F(BackgroundCompletion, WithoutParentRunTheNoticeIsQueuedButNoIdleEvent) {
  tasks->register_async_task({"d", std::nullopt}, "t", transcript_of("t"), cancellation::new_cancellation_handle(),
                             "conv-1");
  // With no parent run there is no run to address an idle event to, so the bus stays empty. The
  // notice does not depend on it.
  SubagentCompletionContext ctx{"t",      transcript_of("t"), "call-1",
                                "conv-1", "explore",          std::nullopt,
                                tasks,    notifications,      services.base.event_sink};
  run(complete_background_subagent(ctx, runtime::agent::WorkerSucceeded{*run_output("ok")}));
  EXPECT_EQ(notifications->size(), 1u);
  EXPECT_TRUE(bus.replay_snapshot().empty());
}

TEST_F(BackgroundCompletion, DisabledTranscriptIsLoggedAndTheRestStillHappens) {
  tarvo::testing::ProcessLog log("app_lib::llm::tool_executor::spawn_subagent");
  // The empty path stands for a disabled transcript, so the append fails.
  tasks->register_async_task({"d", std::nullopt}, "t", "", cancellation::new_cancellation_handle(), "conv-1");
  // The event sink is null although a parent run is given, so completion also has to cope without
  // a place to send events.
  SubagentCompletionContext ctx{"t",     "",    "call-1",      "conv-1", "explore",
                                "run-1", tasks, notifications, nullptr};
  run(complete_background_subagent(ctx, runtime::agent::WorkerErrored{"x"}));
  EXPECT_EQ(tasks->get("t")->status, runtime::agent::AsyncTaskStatus::Failed);
  EXPECT_EQ(notifications->size(), 1u);
  // The failed append is only logged and is not returned to the caller.
  ASSERT_TRUE(test::wait_until([&] { return !log.messages_with("transcript append failed").empty(); }));
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::agent::testing
