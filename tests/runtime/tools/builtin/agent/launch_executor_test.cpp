// The Agent tool's launches run by the real sub-agent worker against the model peer on loopback: the
// foreground run with its stored transcript and invocation record, the background launch with its task,
// notification and output file, and TaskStop while the model streams.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/manual_clock.h"
#include "common/async/task.h"
#include "runtime/agent/agent_registry.h"
#include "runtime/agent/agent_stores.h"
#include "runtime/agent/async_task_store.h"
#include "runtime/worker/subagent_worker.h"
#include "runtime/agent/worker_fixture.h"
#include "runtime/tools/builtin/agent/agent_tool.h"
#include "runtime/tools/builtin/agent/default_launcher.h"
#include "runtime/tools/shell/task_output_tool.h"
#include "runtime/tools/shell/task_stop_tool.h"
#include "storage/current_user_storage.h"

namespace tarvo::runtime::tools::builtin::agent {
namespace {

using runtime::agent::testing::answer;
using runtime::agent::testing::hangs_after;
using nlohmann::json;

// Stands in for the signed-in user. An empty root_ means nobody is signed in, and both lookups
// read that one field, so they can't disagree about it.
class UserRoot final : public storage::UserPathsProvider {
 public:
  explicit UserRoot(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}
  std::optional<storage::UserPaths> paths() const override {
    if (!root_) return std::nullopt;
    // The first path is the folder above the user's root: for root() / "users" / "u1" it is the
    // "users" folder and the second is "u1" itself.
    return storage::UserPaths{root_->parent_path(), *root_};
  }
  Result<storage::UserPaths> require_paths() const override {
    // The check must come before the dereference below, because paths() gives an empty optional
    // when there is no root.
    if (!root_) return fail("未登录");
    return *paths();
  }

 private:
  std::optional<std::filesystem::path> root_;
};

// Wires the tool to the real worker and keeps shared pointers to the stores, tasks and
// notifications the launcher works on, so a test can look at the same objects afterwards. A test
// queues the model's script, builds a tool with or without a user root, then calls it.
class LaunchExecutor : public runtime::agent::testing::ModelPeerTest {
 protected:
  void SetUp() override {
    ModelPeerTest::SetUp();
    runtime::agent::AgentDefinition d;
    // The launches below name this agent in "subagent_type", so the two strings have to stay
    // equal.
    d.name = "general-purpose";
    d.description = "does anything";
    d.system_prompt = "You help.";
    agents->register_agent_definition(d);
    // The record file and the transcript folder both sit under the data home; the foreground test
    // reads them back by these same paths. A failed load ends SetUp here, before the result is
    // dereferenced.
    auto opened = runtime::agent::load_agent_invocations(tarvo_home() / "agent_invocations.json",
                                                tarvo_home() / "subagent_transcripts");
    ASSERT_TRUE(opened) << opened.error().message();
    // The pointer is null until this line, so tool(), which hands it to the worker, may only be
    // called once SetUp has run.
    stores = std::make_shared<runtime::agent::AgentStores>(*opened);
  }
  // Passing nullopt gives a launcher with nobody signed in, as the foreground cases use. The
  // background cases pass a folder, since the task's output file is looked for under it.
  std::shared_ptr<AgentTool> tool(std::optional<std::filesystem::path> user_root) {
    LauncherServices s;
    s.base.tool_registry = tool_registry;
    s.base.gateway = gateway;
    s.base.app_settings = std::make_shared<runtime::agent::WorkerAppSettings>(runtime::agent::WorkerAppSettings{true, runtime::agent::testing::fixture_settings()});
    s.base.conversation_id = "conv-1";
    s.agents = agents;
    s.tasks = tasks;
    s.notifications = notifications;
    s.user_scope = std::make_shared<UserRoot>(std::move(user_root));
    // The worker shares `stores` with the fixture, which is how the tests see a run's status
    // change through stores->invocations.
    s.worker = runtime::worker::make_subagent_worker(runtime::worker::SubagentWorkerServices{stores, {}, nullptr});
    s.environment_section = [](EnvironmentSectionInput) -> async::Task<std::string> { co_return ""; };
    s.clock = &budget_clock;  // never advanced: a foreground run is never promoted
    return std::make_shared<AgentTool>(std::make_shared<const DefaultSpawnSubagentLauncher>(std::move(s)), agents);
  }
  ToolExecutionContext context() {
    ToolExecutionContext c;
    // The same conversation id is set in the launcher's base services, and the notification counts
    // ask for it too.
    c.conversation_id = "conv-1";
    c.run_id = "run-1";
    c.tool_call_id = "call-1";
    // Each context made here carries the fixture's one `turn` handle, so cancelling `turn` reaches
    // a call that is already running.
    c.cancellation = turn;
    return c;
  }
  // Blocks until the tool has answered. A test that must act while a foreground run is under way
  // spawns the call itself instead.
  ToolCallResult call(const RuntimeTool& t, json input) { return run(t.call(std::move(input), context())); }

  std::shared_ptr<runtime::agent::AgentRegistry> agents = std::make_shared<runtime::agent::AgentRegistry>();
  std::shared_ptr<runtime::agent::AsyncTaskStore> tasks = std::make_shared<runtime::agent::AsyncTaskStore>();
  std::shared_ptr<runtime::agent::TaskNotificationQueue> notifications = std::make_shared<runtime::agent::TaskNotificationQueue>();
  std::shared_ptr<runtime::agent::AgentStores> stores;
  async::ManualClock budget_clock;
  cancellation::CancellationHandle turn = cancellation::new_cancellation_handle();
};

TEST_F(LaunchExecutor, AForegroundRunWithoutAUserLeavesItsTranscriptAndRecordInTheDataHome) {
  cloud.queue_gateway_script(answer("The fixture's answer."));
  auto agent_tool = tool(std::nullopt);
  ToolCallResult result =
      call(*agent_tool, {{"subagent_type", "general-purpose"}, {"prompt", "look around"}, {"description", "look"}});
  ASSERT_TRUE(result) << tool_error_text(result.error());
  EXPECT_EQ(result->content, "The fixture's answer.");
  // Parsed from the file and not taken from `stores`, so the check covers what was written to
  // disk.
  auto records = runtime::agent::agent_invocations_from_json_array(
      tarvo::testing::read_text_file(tarvo_home() / "agent_invocations.json"));
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].status, runtime::agent::AgentInvocationStatus::Completed);
  EXPECT_EQ((*records)[0].parent_run_id, "run-1");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with":
  // "child-x" gives 0, "my-child-x" gives npos.
  EXPECT_EQ((*records)[0].child_run_id.rfind("child-", 0), 0u);
  // Looks at the raw text as well, which pins the spelling of the status and the space after the
  // colon; the parsed check above would not notice a change of layout.
  EXPECT_NE(tarvo::testing::read_text_file(tarvo_home() / "agent_invocations.json").find("\"status\": \"Completed\""),
            std::string::npos);
  // The transcript is named after the child run, so the record is enough to find it.
  EXPECT_TRUE(std::filesystem::exists(tarvo_home() / "subagent_transcripts" / ((*records)[0].child_run_id + ".json")));
  // The foreground answer has already come back through the call, so nothing is queued for the
  // session.
  EXPECT_EQ(runtime::agent::count_session_task_notifications(*notifications, "conv-1"), 0u);
}

TEST_F(LaunchExecutor, CancellingTheTurnStopsAForegroundRun) {
  cloud.queue_gateway_script(hangs_after("thinking"));
  auto agent_tool = tool(std::nullopt);
  // Spawned and not passed to call(), which would block this thread on a model that never finishes
  // and leave nobody to cancel the turn.
  auto future = boost::asio::co_spawn(
      rt.executor(), agent_tool->call({{"subagent_type", "general-purpose"}, {"prompt", "p"}, {"description", "d"}}, context()),
      boost::asio::use_future);
  // Once the request has arrived the sub-agent is truly talking to the model. Cancelling sooner
  // could end the call before the worker got that far, and the test would prove less.
  ASSERT_TRUE(cloud.wait_for_gateway_requests(1));
  cancellation::cancel_handle_with_reason(turn, cancellation::CancellationReason::UserCancelled);
  // The bounded wait comes before get(), which would hang the whole test if the run ignored its
  // cancellation.
  ASSERT_EQ(future.wait_for(test::kWaitLimit), std::future_status::ready) << "the sub-agent outlived its turn";
  (void)future.get();
  // Polled, so the test doesn't depend on the record being updated before the call's future is
  // ready. The size is checked first, so an empty list is never indexed.
  ASSERT_TRUE(test::wait_until([&] {
    auto records = stores->invocations->list();
    return records.size() == 1 && records[0].status == runtime::agent::AgentInvocationStatus::Cancelled;
  })) << "the sub-agent's record never showed its cancellation";
}

TEST_F(LaunchExecutor, ABackgroundLaunchAnswersAtOnceThenNotifiesAndLeavesItsOutput) {
  cloud.queue_gateway_script(answer("background answer"));
  const std::filesystem::path user_root = root() / "users" / "u1";
  auto agent_tool = tool(user_root);
  ToolCallResult result = call(*agent_tool, {{"subagent_type", "general-purpose"},
                                             {"prompt", "p"},
                                             {"description", "bg work"},
                                             {"run_in_background", true}});
  ASSERT_TRUE(result) << tool_error_text(result.error());
  // A background launch answers with JSON about the task, where a foreground one answers with the
  // model's text.
  const json data = json::parse(result->content);
  EXPECT_EQ(data["status"], "async_launched");
  // This id is the key for everything that follows: the task store, the output tool and the name
  // of the output file.
  const std::string id = data["agent_id"];
  ASSERT_TRUE(test::wait_until([&] {
    auto r = runtime::agent::get_async_task(*tasks, id);
    return r && r->status == runtime::agent::AsyncTaskStatus::Completed;
  })) << "the background task never completed";
  // Read once and not polled, so it relies on the notification being queued by the time the task's
  // status reads Completed.
  EXPECT_EQ(runtime::agent::count_session_task_notifications(*notifications, "conv-1"), 1u);
  // A second scope over the same folder, together with the same task store, lets the output tool
  // find what the launcher left.
  shell::TaskOutputTool output(std::make_shared<UserRoot>(user_root), tasks);
  ToolCallResult read = run(output.call({{"task_id", id}}, context()));
  ASSERT_TRUE(read) << tool_error_text(read.error());
  EXPECT_NE(read->content.find("background answer"), std::string::npos) << read->content;
  // A background task is stored under the user's root as id + ".jsonl", while the foreground run
  // above left a ".json" in the data home.
  EXPECT_TRUE(std::filesystem::exists(user_root / "subagent_transcripts" / (id + ".jsonl")));
}

TEST_F(LaunchExecutor, TaskStopWhileTheModelStreamsLeavesTheTaskKilled) {
  cloud.queue_gateway_script(hangs_after("working"));
  const std::filesystem::path user_root = root() / "users" / "u1";
  auto agent_tool = tool(user_root);
  ToolCallResult result = call(*agent_tool, {{"subagent_type", "general-purpose"},
                                             {"prompt", "p"},
                                             {"description", "bg work"},
                                             {"run_in_background", true}});
  ASSERT_TRUE(result) << tool_error_text(result.error());
  const std::string id = json::parse(result->content)["agent_id"];
  // The launch returns without waiting for the model, so this wait is what makes the stop land in
  // the middle of the stream.
  ASSERT_TRUE(cloud.wait_for_gateway_requests(1));
  // Apart from the call's context, the stop tool is given the task store alone; that store is its
  // link to the running sub-agent.
  shell::TaskStopTool stop(tasks);
  ToolCallResult stopped = run(stop.call({{"task_id", id}}, context()));
  ASSERT_TRUE(stopped) << tool_error_text(stopped.error());
  const std::filesystem::path out = user_root / "subagent_transcripts" / (id + ".jsonl");
  // The closing note is polled for because the stop's answer needn't wait for the file. On a
  // timeout the file's text is printed.
  ASSERT_TRUE(test::wait_until([&] {
    return tarvo::testing::read_text_file(out).find("was stopped before completion.") != std::string::npos;
  })) << tarvo::testing::read_text_file(out);
  // The two stores word the same stop differently: the task ends as Killed, the invocation record
  // below as Cancelled.
  EXPECT_EQ(runtime::agent::get_async_task(*tasks, id)->status, runtime::agent::AsyncTaskStatus::Killed);
  ASSERT_TRUE(test::wait_until([&] {
    auto r = stores->invocations->list();
    return !r.empty() && r[0].status == runtime::agent::AgentInvocationStatus::Cancelled;
  }));
}

TEST_F(LaunchExecutor, TheDescriptionOnlyLauncherRunsNothing) {
  runtime::agent::DescriptionOnlySubagentLauncher launcher;
  runtime::agent::SubagentLaunchRequest request;
  request.subagent_type = "general-purpose";
  auto fg = run(launcher.run_foreground(request, runtime::agent::SubagentParentContext{}));
  auto bg = run(launcher.launch_background(request, runtime::agent::SubagentParentContext{}));
  // This entry point returns a variant and not a Result, so its failure shows as the LaunchFailed
  // alternative. It is asserted before std::get, which throws on any other alternative.
  auto promotable = run(launcher.launch_foreground(request, runtime::agent::SubagentParentContext{}));
  ASSERT_FALSE(fg);
  ASSERT_FALSE(bg);
  EXPECT_EQ(fg.error(), "description-only sub-agent launcher must not execute");
  EXPECT_EQ(bg.error(), "description-only sub-agent launcher must not execute");
  ASSERT_TRUE(std::holds_alternative<runtime::agent::LaunchFailed>(promotable));
  EXPECT_EQ(std::get<runtime::agent::LaunchFailed>(promotable).error, "description-only sub-agent launcher must not execute");
  EXPECT_FALSE(run(launcher.build_teammate_llm_engine(runtime::agent::SubagentParentContext{})));
  // No request reached the model peer, so the refusals came without any model work.
  EXPECT_TRUE(cloud.gateway_bodies().empty());
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::agent
