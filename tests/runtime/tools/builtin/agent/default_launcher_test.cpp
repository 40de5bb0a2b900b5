/*
 * Exercises the launcher that runs sub-agent workers: the check for required components, the
 * building of a worker's setup, background launches, and the wiring of the tool into a turn's tool
 * set. A test first adjusts the fixture's services, often replacing the worker function, and then
 * builds a launcher or tool from them or hands a copy to prepare_subagent_worker. Background work
 * and log lines arrive on their own time, so tests poll the task store or the captured log instead
 * of reading them once.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "common/async/task.h"
#include "runtime/agent/agent_invocation_store.h"
#include "runtime/worker/runtime_tool_sets.h"
#include "runtime/tools/builtin/agent/agent_service.h"
#include "runtime/tools/builtin/agent/spawn_fixture.h"
#include "runtime/tools/file_state_cache.h"
#include "support/log_capture.h"

namespace tarvo::runtime::tools::builtin::agent::testing {
namespace {

using nlohmann::json;
using SpawnLauncher = SpawnFixture;

// Log capture filters on this target. It has to match the one the launcher logs under, or the
// waits for messages run out.
constexpr const char* kLauncherTarget = "app_lib::llm::tool_executor::spawn_subagent";

TEST_F(SpawnLauncher, RunComponentsAreCheckedInOrder) {
  // Components are filled in one by one, and each error names the next gap in the order registry,
  // gateway, settings. With several missing, only the first is reported.
  runtime::agent::WorkerRunContext none;
  EXPECT_EQ(require_run_components(none).error(), "Tool registry not available for spawn_subagent");
  none.tool_registry = services.base.tool_registry;
  EXPECT_EQ(require_run_components(none).error(), "LLM gateway not available for spawn_subagent");
  none.gateway = services.base.gateway;
  EXPECT_EQ(require_run_components(none).error(), "App settings not available for spawn_subagent");
  none.app_settings = services.base.app_settings;
  // These three are sufficient; the rest of the context is still in its default state.
  EXPECT_TRUE(require_run_components(none));

  services.base.gateway.reset();
  // The worker would answer if it ran, so getting the gateway error shows that the check comes
  // before any worker starts. A foreground launch wraps the text in LaunchFailed, while a
  // background launch returns it as a plain error.
  services.worker = answers("never");
  runtime::agent::SubagentLaunchRequest request;
  request.subagent_type = "explore";
  runtime::agent::SubagentLaunchOutcome got = run(launcher()->launch_foreground(request, parent_context_from(context)));
  EXPECT_EQ(std::get<runtime::agent::LaunchFailed>(got).error, "LLM gateway not available for spawn_subagent");
  EXPECT_EQ(run(launcher()->launch_background(request, parent_context_from(context))).error(),
            "LLM gateway not available for spawn_subagent");
}

TEST_F(SpawnLauncher, TeammateEngineSnapshotsSettingsAndSharesTheCache) {
  // Capture begins before the engine is built, so that the line logged during the build is not
  // missed.
  tarvo::testing::ProcessLog log(kLauncherTarget);
  services.base.file_state_cache = new_file_state_cache();
  services.base.app_settings->prefer_managed_runtime = false;
  services.base.app_settings->account.primary_model = "m1";
  auto launch = launcher();
  std::optional<runtime::agent::TeammateLlmEngine> engine =
      run(launch->build_teammate_llm_engine(parent_context_from(context)));
  ASSERT_TRUE(engine);
  // Edits the shared settings object after the build. The engine still showing "m1" proves that it
  // holds a copy of the settings and not a pointer to them.
  services.base.app_settings->account.primary_model = "m2";
  EXPECT_EQ(engine->settings_snapshot.account.primary_model, "m1");
  EXPECT_FALSE(engine->prefer_managed_runtime);
  // The cache is the very same object as the parent's, unlike in a sub-agent's setup, which
  // receives a fork of it.
  EXPECT_EQ(engine->context.file_state_cache, services.base.file_state_cache);
  // The parent's cancellation handle is not passed on, so ending the parent's turn does not reach
  // the teammate through this context.
  EXPECT_EQ(engine->context.cancellation, nullptr);
  EXPECT_EQ(engine->tool_registry, services.base.tool_registry);
  ASSERT_TRUE(test::wait_until([&] {
    return !log.messages_with(
                   "[spawn_teammate][engine-build] team_reg=false names_reg=false inbox_reg=false "
                   "lead_sup=false cancel_reg=false")
                .empty();
  }));

  // A missing component yields no engine rather than an error. The reason appears only in the log,
  // where the text of require_run_components is embedded in the message.
  services.base.tool_registry.reset();
  EXPECT_FALSE(run(launcher()->build_teammate_llm_engine(parent_context_from(context))));
  ASSERT_TRUE(test::wait_until([&] {
    return !log.messages_with(
                   "build_teammate_llm_engine: missing run components (Tool registry not available "
                   "for spawn_subagent); Teammate will fall back to stub mode")
                .empty();
  }));
}

TEST_F(SpawnLauncher, BackgroundLaunchRegistersFirstAndReportsItsEnd) {
  // This worker answers only once it is cancelled, which keeps the task running while the
  // registration is inspected.
  services.worker = answers_after_stop("bg result");
  AgentTool agent_tool = tool();
  ToolCallResult r = run(agent_tool.call({{"prompt", "p"},
                                          {"description", "index docs"},
                                          {"subagent_type", "explore"},
                                          {"run_in_background", true},
                                          {"name", "indexer"}},
                                         context));
  ASSERT_TRUE(r) << tool_error_text(r.error());
  json reply = json::parse(r->content);
  const std::string id = reply["agent_id"];
  EXPECT_EQ(reply["task_id"], id);
  EXPECT_EQ(reply["name"], "indexer");
  EXPECT_EQ(reply["task_type"], "local_agent");
  // The record and its name must exist by the time the call returns, because the caller may look
  // the task up by the id in the reply straight away.
  std::optional<runtime::agent::AsyncTaskRecord> record = tasks->get(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->description, "index docs");
  EXPECT_EQ(tasks->task_id_by_name("indexer"), id);
  // Nothing is announced yet, as the worker is still waiting.
  EXPECT_EQ(notifications->size(), 0u);

  // Cancelling the handle directly, without going through the stop tool, does not mark the task as
  // killed. The worker's answer therefore still counts as a normal completion.
  cancellation::cancel_handle_with_reason(record->cancellation, cancellation::CancellationReason::UserCancelled);  // the worker ends
  // The transcript and the notice are read below without a further wait. That holds only if both
  // are in place before the status turns to Completed.
  ASSERT_TRUE(test::wait_until([&] { return tasks->get(id)->status == runtime::agent::AsyncTaskStatus::Completed; }));
  EXPECT_EQ(read_lines(transcript_of(id)).back(), "{\"role\":\"assistant\",\"content\":\"bg result\"}");
  EXPECT_EQ(notifications->size(), 1u);
}

TEST_F(SpawnLauncher, TranscriptTargetPerLaunchAndDisabledWithoutAUser) {
  tarvo::testing::ProcessLog log(kLauncherTarget);
  FakeUserScope signed_in(user_root);
  const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Each launch gets a file of its own, named after its id, under the user's root.
  EXPECT_EQ(subagent_transcript_target(&signed_in, a), user_root / "subagent_transcripts" / (a + ".jsonl"));

  // A scope without a user makes the transcript path unavailable. The launch must go on regardless
  // and return the worker's text.
  services.user_scope = std::make_shared<FakeUserScope>(std::nullopt);
  services.worker = answers("still runs");
  AgentTool agent_tool = tool();
  for (int i = 0; i < 2; ++i) {
    ToolCallResult r =
        run(agent_tool.call({{"prompt", "p"}, {"description", "d"}, {"subagent_type", "explore"}}, context));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content, "still runs");
  }
  // Two calls on the same tool give two log lines, so the target is worked out for each launch and
  // not once for the tool.
  ASSERT_TRUE(test::wait_until([&] {
    return log.messages_with("[spawn_subagent async] no user scope: 未登录; transcript disabled").size() == 2;
  }));
}

TEST_F(SpawnLauncher, TurnToolSetBuildsTheAgentToolFromItsService) {
  auto background = std::make_shared<shell::BackgroundTaskServices>();
  // Sharing the fixture's store and queue lets the test watch a task that was started by the tool
  // from the built set.
  background->task_store = tasks;
  background->notifications = notifications;
  auto service = std::make_shared<SpawnAgentService>();
  service->base = services.base;
  service->agents = agents;
  service->user_scope = services.user_scope;
  service->worker = answers("built and ran");
  runtime::tools::ToolBuildContext build;
  build.background_tasks = background;
  build.execution_service = std::make_shared<runtime::tools::ExecutionService>();
  build.invocation_service = std::make_shared<runtime::agent::InMemoryAgentInvocationStore>();
  build.agent_service = service;
  auto dispatcher = run(runtime::worker::build_runtime_tools(build, std::make_shared<registry::ToolRegistry>()));
  // The cast gives null both when no tool has this name and when another type was registered under
  // it.
  auto agent_tool = std::dynamic_pointer_cast<const AgentTool>(dispatcher->find_tool("Agent"));
  ASSERT_TRUE(agent_tool);
  // Runs the tool to its end, which shows that the worker and stores given to the service are the
  // ones it uses.
  ToolCallResult r = run(agent_tool->call(
      {{"prompt", "p"}, {"description", "d"}, {"subagent_type", "explore"}, {"run_in_background", true}},
      context));
  ASSERT_TRUE(r) << tool_error_text(r.error());
  const std::string id = json::parse(r->content)["task_id"];
  ASSERT_TRUE(test::wait_until([&] { return tasks->get(id)->status == runtime::agent::AsyncTaskStatus::Completed; }));

  // A plain AgentService has nothing to build the tool from, so the set leaves the tool out
  // instead of offering one that fails.
  build.agent_service = std::make_shared<runtime::tools::AgentService>();
  auto without = run(runtime::worker::build_runtime_tools(build, std::make_shared<registry::ToolRegistry>()));
  EXPECT_FALSE(without->find_tool("Agent"));
}

using WorkerPreparation = SpawnFixture;

TEST_F(WorkerPreparation, RuntimeRootWalksUpToTheRuntimeFolder) {
  // The search climbs from the file's parent to a folder named node, python or uv and returns the
  // folder above it: /opt/rt/python/bin/python3 passes bin, stops at python and gives /opt/rt. The
  // file's own name is not considered, or /opt/rt/node/node would give /opt/rt/node. With no such
  // folder the result is the file's directory, and for a bare name the name itself.
  const struct {
    const char* path;
    const char* root;
  } cases[] = {
      {"/opt/rt/node/node", "/opt/rt"},
      {"/opt/rt/python/bin/python3", "/opt/rt"},
      {"/opt/rt/uv/uv", "/opt/rt"},
      {"/opt/rt/bin/tool", "/opt/rt/bin"},
      {"/opt/nodes/bin/x", "/opt/nodes/bin"},  // only exact names count
      {"/node/x", "/"},
      {"tool", "tool"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(managed_runtime_root(c.path), std::filesystem::path(c.root)) << c.path;
}

TEST_F(WorkerPreparation, SystemPromptAndEnvironmentSection) {
  tarvo::testing::ProcessLog log(kLauncherTarget);
  const std::filesystem::path prompt_file = temp.path() / "prompt.md";
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // read.
  std::ofstream(prompt_file) << "From file.";
  struct Case {
    std::string inline_prompt;
    std::optional<std::filesystem::path> file;
    std::string section;
    std::string expected;
  };
  // A prompt file takes precedence over the inline text even when it cannot be read: the last row
  // yields only "ENV", not "ignored". The blank line is inserted only between two non-empty parts.
  const Case cases[] = {
      {"", std::nullopt, "ENV", "ENV"},
      {"Inline.", std::nullopt, "ENV", "Inline.\n\nENV"},
      {"Inline.", std::nullopt, "", "Inline."},
      {"ignored", prompt_file, "ENV", "From file.\n\nENV"},
      {"ignored", temp.path() / "missing.md", "ENV", "ENV"},
  };
  for (const Case& c : cases) {
    runtime::agent::AgentDefinition d = definition("writer", c.inline_prompt);
    d.prompt_file = c.file;
    // Each round registers "writer" again, and the newest definition has to replace the earlier
    // one for the row to hold.
    agents->register_agent_definition(d);
    // A coroutine lambda keeps its captures in the function object and not in the coroutine frame.
    // The section is captured by value, and the stored function has to outlive the task it
    // returns.
    services.environment_section =
        [section = c.section](EnvironmentSectionInput) -> async::Task<std::string> { co_return section; };
    runtime::agent::SubagentLaunchRequest request;
    request.subagent_type = "writer";
    auto setup = run(prepare_subagent_worker(std::make_shared<const LauncherServices>(services), request,
                                             parent_context_from(context), cancellation::new_cancellation_handle(), false));
    ASSERT_TRUE(setup) << setup.error();
    EXPECT_EQ(setup->system_prompt, c.expected);
  }
  ASSERT_TRUE(test::wait_until(
      [&] { return !log.messages_with("[spawn_subagent] Failed to read system prompt file ").empty(); }));
}

class FixedRuntimes final : public runtime::agent::ManagedRuntimeProvider {
 public:
  std::optional<std::vector<runtime::agent::RuntimePathEntry>> current_runtime_paths() const override {
    // Both paths lie below /opt/rt, so either of them leads to the root expected later.
    return std::vector<runtime::agent::RuntimePathEntry>{{"/opt/rt/python/python3", true}, {"/opt/rt/node/node", true}};
  }
};

TEST_F(WorkerPreparation, SetupCarriesTheParentsIdsAndAForkedCache) {
  services.base.file_state_cache = new_file_state_cache();
  // Recorded before the setup is prepared, because the fork can only contain what the parent's
  // cache holds at that moment.
  record_file_state(services.base.file_state_cache, "/w/a.txt", FileState{});
  services.base.runtime_provider = std::make_shared<FixedRuntimes>();
  services.base.workspace = runtime::agent::WorkspaceBinding{"proj", "/w", 1, "Project"};
  // Removes the settings to reach the default for prefer_managed_runtime. Preparing a setup works
  // without them, although a launch requires them.
  services.base.app_settings.reset();
  // Shared between the test and the callback, so the input can still be examined after preparation
  // has finished.
  auto seen = std::make_shared<std::optional<EnvironmentSectionInput>>();
  services.environment_section = [seen](EnvironmentSectionInput in) -> async::Task<std::string> {
    *seen = in;
    co_return "";
  };
  runtime::agent::AgentDefinition d = definition("writer");
  d.allowed_tools = {"Read"};
  d.disallowed_tools = {"Write"};
  d.max_iterations = 7;
  agents->register_agent_definition(d);
  context.agent_id = "agent-caller";
  runtime::agent::SubagentLaunchRequest request;
  request.subagent_type = "writer";
  request.prompt = "do it";
  request.name = "w1";
  // A handle separate from the caller's. The setup and its run context must both carry this one,
  // or stopping the worker would miss part of its work.
  cancellation::CancellationHandle worker = cancellation::new_cancellation_handle();
  auto setup = run(prepare_subagent_worker(std::make_shared<const LauncherServices>(services), request,
                                           parent_context_from(context), worker, true));
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ(setup->task_prompt, "do it");
  EXPECT_EQ(setup->tool_whitelist, std::vector<std::string>{"Read"});
  EXPECT_EQ(setup->denied_tools, std::vector<std::string>{"Write"});
  EXPECT_EQ(setup->max_iterations, 7u);
  EXPECT_EQ(setup->parent_run_id, "run-1");
  EXPECT_EQ(setup->tool_call_id, "call-1");
  EXPECT_EQ(setup->name, "w1");
  EXPECT_TRUE(setup->is_async);
  EXPECT_TRUE(setup->prefer_managed_runtime);  // no settings: preferred
  EXPECT_EQ(setup->cancellation, worker);
  EXPECT_EQ(setup->run_context.cancellation, worker);
  EXPECT_EQ(setup->run_context.run_id, "run-1");
  // The run context names the agent that made the call, not the new worker.
  EXPECT_EQ(setup->run_context.agent_id, "agent-caller");
  ASSERT_TRUE(setup->run_context.file_state_cache);
  // A different object that already holds the parent's entry: the worker starts from what the
  // parent has seen but works on its own cache.
  EXPECT_NE(setup->run_context.file_state_cache, services.base.file_state_cache);
  EXPECT_TRUE(get_file_state(setup->run_context.file_state_cache, "/w/a.txt").has_value());
  ASSERT_TRUE(seen->has_value());
  EXPECT_EQ((*seen)->runtime->root, std::filesystem::path("/opt/rt"));
  EXPECT_EQ((*seen)->runtime->entries.size(), 2u);
  EXPECT_EQ((*seen)->workspace, std::make_pair(std::string("/w"), std::string("Project")));
}

TEST_F(WorkerPreparation, UnknownTypeNamesEveryDefinition) {
  runtime::agent::SubagentLaunchRequest request;
  request.subagent_type = "ghost";
  // Captures services by reference and copies them on each call, so the second call sees the
  // registry replaced in between.
  auto prepare = [&] {
    return run(prepare_subagent_worker(std::make_shared<const LauncherServices>(services), request,
                                       parent_context_from(context), cancellation::new_cancellation_handle(), false));
  };
  EXPECT_EQ(prepare().error(),
            "DefaultSpawnSubagentLauncher: subagent_type 'ghost' not in AgentRegistry. Available: explore, "
            "general-purpose");
  // An empty registry keeps the same message with nothing after "Available: ", unlike the tool's
  // own text, which switches to another sentence.
  services.agents = std::make_shared<runtime::agent::AgentRegistry>();
  EXPECT_EQ(prepare().error(),
            "DefaultSpawnSubagentLauncher: subagent_type 'ghost' not in AgentRegistry. Available: ");
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::agent::testing
