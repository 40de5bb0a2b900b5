/*
 * Checks what the agent tool does when a call names a teammate: it resolves the team, claims the
 * name, joins the team, registers inbox and cancellation, then starts the teammate's run. The
 * worker here only records its arguments, so a test compares them with what the registries hold.
 * Plain sub-agent runs take the other route, through services.worker. Spawned work goes through
 * `workers`, which is stopped while the runtime still runs.
 */
#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "common/async/task.h"
#include "runtime/agent/worker_tasks.h"
#include "runtime/tools/builtin/agent/team_spawn_fixture.h"
#include "support/log_capture.h"

namespace tarvo::runtime::tools::builtin::agent::testing {
namespace {

using nlohmann::json;

class TeammateDispatch : public TeamSpawnFixture {
 protected:
  AgentTool teammate_tool() {
    // Runs on the runtime and not on the test's thread, hence the lock. It ends at once, so no
    // teammate keeps a turn going.
    runtime::agent::TeammateWorkerFn worker = [this](runtime::agent::TeammateRunArgs args) -> async::Task<void> {
      std::lock_guard lock(started_mutex);
      started.push_back(std::move(args));
      co_return;
    };
    return AgentTool(launcher(), agents, worker, workers);
  }
  ToolCallResult spawn_named(const std::string& name, json extra = json::object()) {
    json input = {
        {"prompt", "give your view"}, {"description", "opinion"}, {"team_name", "alpha"}, {"name", name}};
    // Keys in `extra` replace the defaults, so {"team_name", "beta"} overrides "alpha" while the
    // prompt and description stay.
    input.update(extra);
    AgentTool agent_tool = teammate_tool();
    return run(agent_tool.call(std::move(input), context));
  }
  static std::string text_of(const ToolCallResult& r) { return r ? r->content : tool_error_text(r.error()); }
  std::size_t started_count() {
    std::lock_guard lock(started_mutex);
    return started.size();
  }

  // The spawns' own work (the team's config.json write, the teammate runs) is stopped and waited for before
  // the runtime stops, as the host does.
  void TearDown() override {
    run(workers->stop());
    TeamSpawnFixture::TearDown();
  }

  std::mutex started_mutex;
  std::vector<runtime::agent::TeammateRunArgs> started;
  std::shared_ptr<runtime::agent::AgentWorkerTasks> workers = std::make_shared<runtime::agent::AgentWorkerTasks>();
};

TEST_F(TeammateDispatch, NewTeammateIsRegisteredAndRunningWhenTheCallReturns) {
  ToolCallResult r = spawn_named("amy");
  ASSERT_TRUE(r) << text_of(r);
  json reply = json::parse(r->content);
  const std::string id = reply["agent_id"];
  // Comparing the whole text pins the order of the keys and the absence of spaces, which parsing
  // would hide.
  EXPECT_EQ(r->content, "{\"agent_id\":\"" + id + "\",\"name\":\"amy\",\"status\":\"teammate_spawned\"}");
  EXPECT_EQ(id.rfind("agent-", 0), 0u);
  // The prefix "agent-" takes 6 characters and the rest of the id 36, so 42 in all.
  EXPECT_EQ(id.size(), 6u + 36u);
  // Both registrations were awaited: a message or a stop right after the spawn finds them.
  auto inbox = run(inboxes->get_agent_inbox("conv-1", "alpha", id));
  ASSERT_TRUE(inbox.has_value());
  auto handle = run(cancels->get_handle("conv-1", "alpha", id));
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(run(names->resolve_agent_id_by_name("conv-1", "alpha", "amy")), id);

  // The run starts on its own after the call has answered, so it is waited for.
  ASSERT_TRUE(test::wait_until([&] { return started_count() == 1; })) << "the teammate run did not start";
  // Read without the lock: the one spawn of this test has already been recorded, so nothing more
  // is appended to the vector.
  const runtime::agent::TeammateRunArgs& args = started[0];
  // The run has to hold the same inbox and handle that the registries give out, or a message or
  // stop sent through them would miss it.
  EXPECT_EQ(args.inbox, *inbox);
  EXPECT_EQ(args.cancellation, *handle);
  EXPECT_EQ(args.first_task, "give your view");
  EXPECT_EQ(args.meta.team_id, "alpha");
  EXPECT_EQ(args.meta.spawned_by, std::nullopt);
  EXPECT_TRUE(args.engine.has_value());
  // The expected prompt is the agent definition's own "You help." followed by the team section.
  EXPECT_EQ(args.meta.boot_system_prompt, teammate_boot_prompt(std::string("You help."), "alpha", "amy"));
  // The handle follows the call's: stopping the turn that spawned it reaches it.
  cancellation::cancel_handle_with_reason(context.cancellation, cancellation::CancellationReason::UserCancelled);
  EXPECT_TRUE(cancellation::cancellation_reason(*handle).has_value());

  {
    // The mutex's lock is awaited, so it is taken through run(). The enclosing braces release it
    // before the wait for the file below.
    auto guard = run(team->mutex.lock());
    ASSERT_EQ(team->record.teammates.size(), 1u);
    // With no spawner known, the team's record says "unknown", while the run's own metadata leaves
    // the field empty.
    EXPECT_EQ(team->record.teammates[0].teammate->spawned_by, "unknown");
  }
  // The spawn writes the team's config.json on its own; the runtime stops only once it is written.
  EXPECT_TRUE(test::wait_until([&] {
    return std::filesystem::exists(*context.conversation_dir / "teams" / "alpha" / "config.json");
  })) << "the team's config.json was never written";
}

TEST_F(TeammateDispatch, FifthTeammateIsRefusedAndItsNameFreedRepeatedNameSuppressed) {
  // These four fill the team to its limit of teammates; the lead is not counted among them.
  for (const char* n : {"a", "b", "c", "d"}) ASSERT_TRUE(spawn_named(n)) << n;
  EXPECT_EQ(text_of(spawn_named("e")),
            "tool execution failed: Failed to join team as Teammate: max teammate limit reached (4)");
  // The name must be free again after the refusal, or "e" would resolve to an agent that never
  // joined.
  EXPECT_EQ(run(names->resolve_agent_id_by_name("conv-1", "alpha", "e")), std::nullopt);
  // In a full team the limit is reported even for the lead's name. The next test uses the same
  // name with room left and gets the "already taken" message, so the limit is checked first.
  EXPECT_EQ(text_of(spawn_named("team-lead")),
            "tool execution failed: Failed to join team as Teammate: max teammate limit reached (4)");

  const std::string first = *run(names->resolve_agent_id_by_name("conv-1", "alpha", "a"));
  // A repeated name succeeds although the team is full, so it is caught before the attempt to
  // join. The reply carries the first teammate's id.
  ToolCallResult again = spawn_named("a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->content, "teammate `a` already registered; duplicate spawn suppressed");
  EXPECT_EQ(again->data, json({{"agent_id", first},
                               {"duplicate_suppressed", true},
                               {"name", "a"},
                               {"status", "teammate_spawned"}}));
  EXPECT_EQ(started_count(), 4u);
}

TEST_F(TeammateDispatch, NameOfTheLeadIsTakenAndFreedAgain) {
  EXPECT_EQ(
      text_of(spawn_named("team-lead")),
      "tool execution failed: Failed to join team as Teammate: name already taken in this team: team-lead");
  EXPECT_EQ(run(names->resolve_agent_id_by_name("conv-1", "alpha", "team-lead")), std::nullopt);
}

TEST_F(TeammateDispatch, TeamLookupAndWiringFailures) {
  // Created before the first spawn, so that spawn's warnings are captured.
  tarvo::testing::ProcessLog log("app_lib::runtime::tools::builtin::spawn_subagent");
  const std::string prefix = "tool execution failed: ";
  // Unknown team, existing active team: the active team is used, with both warnings.
  ASSERT_TRUE(spawn_named("amy", {{"team_name", "beta"}}));
  ASSERT_TRUE(test::wait_until([&] {
    return !log.messages_with("team_name beta not found; using active team alpha").empty() &&
           !log.messages_with("team_name beta differs from active team alpha").empty();
  }));

  // Now neither the requested team nor the active one exists, and the message names both.
  context.active_team_name = "gone";
  EXPECT_EQ(text_of(spawn_named("bob", {{"team_name", "beta"}})),
            prefix + "team `beta` not found in this session, and active team `gone` is not available");
  // With no active team set there is nothing to fall back to, and the message changes accordingly.
  context.active_team_name.reset();
  EXPECT_EQ(text_of(spawn_named("bob", {{"team_name", "beta"}})),
            prefix + "team `beta` not found in this session — call TeamCreate first or check the spelling");
  EXPECT_EQ(text_of(spawn_named("")), prefix + "name is required for Teammate dispatch (team_name was set)");
  // Only the start of the message is compared; the text after it is left free to change.
  EXPECT_EQ(text_of(spawn_named("bob", {{"subagent_type", "nope"}}))
                .rfind(prefix + "unknown subagent_type 'nope'. ", 0),
            0u);

  context.registries.agent_names.reset();
  EXPECT_EQ(text_of(spawn_named("bob")),
            prefix + "agent_names not injected into ToolExecutionContext — use with_agent_names()");
  // Both registries are missing by now and the team registry is the one reported, so it is checked
  // ahead of the names.
  context.team_registry.reset();
  EXPECT_EQ(text_of(spawn_named("bob")),
            prefix + "team_registry not injected into ToolExecutionContext — use with_team_registry()");
  EXPECT_EQ(started_count(), 1u);
}

TEST_F(TeammateDispatch, ImplicitTeamOnlyWithTheTeamAndSpeakingWords) {
  // Set before teammate_tool() builds its launcher. Its answer is how the second call shows that
  // it went to a plain sub-agent.
  services.worker = answers("solo answer");
  AgentTool agent_tool = teammate_tool();
  // No team_name is given, so the tool has to judge from the wording whether the call means the
  // active team.
  json input = {{"prompt", "请从市场角度发表观点"},
                {"description", "圆桌"},
                {"name", "amy"},
                {"subagent_type", "explore"}};
  ToolCallResult joined = run(agent_tool.call(input, context));
  ASSERT_TRUE(joined);
  EXPECT_NE(joined->content.find("teammate_spawned"), std::string::npos);

  // The prompt stays the same and only the description and name change. Losing "圆桌" from the
  // description is enough to turn the call into a plain sub-agent run, even though a name is
  // given.
  input["description"] = "市场";
  input["name"] = "bob";
  ToolCallResult solo = run(agent_tool.call(input, context));
  ASSERT_TRUE(solo) << text_of(solo);
  EXPECT_EQ(solo->content, "solo answer");
}

TEST_F(TeammateDispatch, BootPromptSectionAndInlinePrompt) {
  const std::string section = teammate_boot_prompt(std::nullopt, "alpha", "amy");
  EXPECT_EQ(
      section.rfind(
          "\n\n## 你正在以 Teammate 身份运行\n\n你不是独自工作。你属于 `alpha` 团队的一员，名字是 `amy`。\n",
          0),
      0u);
  EXPECT_EQ(section.find("{team_name}"), std::string::npos);
  EXPECT_EQ(section.find("{teammate_name}"), std::string::npos);
  // Counting the newlines makes an added or dropped line in the section show up here.
  EXPECT_EQ(std::count(section.begin(), section.end(), '\n'), 43);
  EXPECT_EQ(section.back(), '\n');
  // A prompt of nothing but whitespace counts as none, so no stray blank text comes before the
  // section.
  EXPECT_EQ(teammate_boot_prompt(std::string(" \n\t"), "alpha", "amy"), section);
  // One newline is put between the two, and the section itself opens with two more, so its heading
  // follows "Be brief." after three newlines.
  EXPECT_EQ(teammate_boot_prompt(std::string("Be brief."), "alpha", "amy"), "Be brief.\n" + section);
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::agent::testing
