// The host's stop of the agent workers: a real teammate idling on its inbox and a background sub-agent
// are ended through their own cancellation (so each cleans up as when stopped by hand), the stop returns
// only after both have ended, and every spawn after it is refused with nothing left registered.
#include <gtest/gtest.h>

#include "runtime/agent/team_paths.h"
#include "runtime/worker/teammate_worker.h"
#include "runtime/agent/worker_tasks.h"
#include "runtime/tools/builtin/agent/team_spawn_fixture.h"

namespace tarvo::runtime::tools::builtin::agent::testing {
namespace {

using nlohmann::json;

class AgentWorkerStop : public TeamSpawnFixture {
 protected:
  AgentWorkerStop() { services.base.worker_tasks = workers; }
  // The real teammate run, in stub mode: its turns only write the transcript, then it waits on its inbox.
  AgentTool agent_tool() {
    auto worker_services = std::make_shared<const runtime::worker::TeammateWorkerServices>();
    runtime::agent::TeammateWorkerFn worker = [worker_services](runtime::agent::TeammateRunArgs args) {
      args.engine.reset();
      return runtime::worker::run_teammate_worker(std::move(args), worker_services);
    };
    return AgentTool(launcher(), agents, worker, workers);
  }
  ToolCallResult call(json input) {
    AgentTool tool = agent_tool();
    return run(tool.call(std::move(input), context));
  }
  ToolCallResult spawn_teammate(const std::string& name) {
    return call({{"prompt", "give your view"}, {"description", "opinion"}, {"team_name", "alpha"}, {"name", name}});
  }
  std::size_t members() {
    auto guard = run(team->mutex.lock());
    return team->record.teammates.size();
  }
  static std::string text_of(const ToolCallResult& r) { return r ? r->content : tool_error_text(r.error()); }

  std::shared_ptr<runtime::agent::AgentWorkerTasks> workers = std::make_shared<runtime::agent::AgentWorkerTasks>();
};

TEST_F(AgentWorkerStop, EndsAnIdleTeammateAndABackgroundSubAgentThenRefusesNewOnes) {
  ToolCallResult spawned = spawn_teammate("amy");
  ASSERT_TRUE(spawned) << text_of(spawned);
  const std::string id = json::parse(spawned->content).at("agent_id");
  const std::filesystem::path transcript =
      runtime::agent::TeamPaths{*context.conversation_dir, "alpha"}.teammate_transcript_path(id);
  // The spawn prompt was answered by a turn; the teammate now waits on its inbox.
  ASSERT_TRUE(test::wait_until([&] {
    auto lines = read_lines(transcript);
    return lines.size() >= 3 && lines.back().find("[stub fallback] amy received") != std::string::npos;
  })) << "the teammate never took its first message";

  services.worker = answers_after_stop("bg result");
  ToolCallResult background = call(
      {{"prompt", "p"}, {"description", "index"}, {"subagent_type", "explore"}, {"run_in_background", true}});
  ASSERT_TRUE(background) << text_of(background);
  const std::string task_id = json::parse(background->content).at("agent_id");
  // The spawn's write of the team's config.json is a worker too and ends on its own; the teammate and the
  // sub-agent stay.
  EXPECT_TRUE(test::wait_until([&] { return workers->running() == 2u; }))
      << workers->running() << " workers run, not the teammate and the sub-agent alone";

  run(workers->stop());
  EXPECT_EQ(workers->running(), 0u) << "a worker still runs after the stop";
  // The teammate left as a stopped teammate leaves: no member, no name, no inbox, no handle.
  EXPECT_EQ(members(), 0u);
  EXPECT_EQ(run(names->resolve_agent_id_by_name("conv-1", "alpha", "amy")), std::nullopt);
  EXPECT_FALSE(run(inboxes->get_agent_inbox("conv-1", "alpha", id)).has_value());
  EXPECT_FALSE(run(cancels->get_handle("conv-1", "alpha", id)).has_value());
  // What it had written stays.
  const auto lines = read_lines(transcript);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines.back().find("[stub fallback] amy received: "), std::string::npos) << lines.back();
  // The background sub-agent ended through its own handle and reported its end.
  ASSERT_TRUE(tasks->get(task_id));
  EXPECT_EQ(tasks->get(task_id)->status, runtime::agent::AsyncTaskStatus::Completed);
  EXPECT_EQ(read_lines(transcript_of(task_id)).back(), R"({"role":"assistant","content":"bg result"})");
  EXPECT_EQ(notifications->size(), 1u);

  const std::string refused = std::string("tool execution failed: ") + runtime::agent::kAgentWorkersStoppedText;
  EXPECT_EQ(text_of(spawn_teammate("bob")), refused);
  EXPECT_EQ(run(names->resolve_agent_id_by_name("conv-1", "alpha", "bob")), std::nullopt);
  EXPECT_EQ(members(), 0u);
  ToolCallResult late = call(
      {{"prompt", "p"}, {"description", "late"}, {"subagent_type", "explore"}, {"run_in_background", true}});
  ASSERT_FALSE(late);
  EXPECT_NE(tool_error_text(late.error()).find(runtime::agent::kAgentWorkersStoppedText), std::string::npos)
      << tool_error_text(late.error());
  EXPECT_EQ(workers->running(), 0u);
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::agent::testing
