/*
 * Follows a team through creation, switching and deletion, checking the three places that must
 * agree: the team's `config.json`, the active team in `conv.json` and the registries in memory.
 * The tests call the tools directly and then inspect files, registries, warnings and diagnostic
 * entries. Creating a team also makes it the active one, so the order of creation matters where
 * two teams exist. Switching stops when `conv.json` cannot be written, whereas deletion carries on
 * and removes the team from memory.
 */
#include "runtime/tools/builtin/team/team_lifecycle_tools.h"

#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "runtime/agent/team.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "team_fixture.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

using nlohmann::json;
using testing::error_text;
using testing::read_all;

class TeamLifecycle : public testing::TeamFixture {
 protected:
  // Builds the path without creating anything, so it also serves to check a file that should not
  // be there.
  std::filesystem::path config_of(const std::string& team) const {
    return conv_dir / "teams" / team / "config.json";
  }
  TeamCreateTool create;
  TeamSwitchTool switch_tool;
  TeamDeleteTool remove;
};

TEST_F(TeamLifecycle, CreateWritesConfigAndActiveTeamAndRefusesASecondOfTheSameName) {
  auto created = call(create, json{{"team_name", "alpha"}});
  ASSERT_TRUE(created) << error_text(created);
  EXPECT_EQ(created->content, "Team `alpha` created for session `conv-1` with Lead `team-lead`");
  EXPECT_EQ(created->data.dump(),
            R"({"lead_name":"team-lead","requested_team_name":"alpha","session_id":"conv-1","team_name":"alpha"})");

  const std::string config = read_all(config_of("alpha"));
  // A missing file would read as empty text, so this also proves that the file was written.
  ASSERT_FALSE(config.empty());
  EXPECT_EQ(config.find("deleted_at"), std::string::npos);
  // The file is indented by two spaces and has no newline at its end.
  EXPECT_NE(config.back(), '\n');
  EXPECT_EQ(config.rfind("{\n  \"", 0), 0u) << config;
  // The context has no agent id here, so the lead's id is built from the conversation: `lead-`
  // plus `conv-1`.
  EXPECT_EQ(json::parse(config)["lead"]["agent_id"], "lead-conv-1");
  EXPECT_EQ(json::parse(conv_json())["activeTeamName"], "alpha");
  EXPECT_EQ(run(teams->get_active_team_name("conv-1")), "alpha");
  EXPECT_TRUE(run(inboxes->get_agent_inbox("conv-1", "alpha", "lead-conv-1")));

  // A refused creation must leave both files as they were, so their texts are compared before and
  // after.
  const std::string conv_before = conv_json();
  auto again = call(create, json{{"team_name", "alpha"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(error_text(again), "tool execution failed: team `alpha` already exists in this conversation");
  EXPECT_EQ(read_all(config_of("alpha")), config);
  EXPECT_EQ(conv_json(), conv_before);
}

TEST_F(TeamLifecycle, CreateFallsBackToTheGeneratedName) {
  struct Case {
    json input;
    json requested;
  };
  // An absent, empty or non-text name counts as no request and is reported as null. The names `my
  // team` and `CON` are not used either, but the answer repeats them, so the caller can see that
  // the team got another name.
  const Case cases[] = {
      {json::object(), nullptr},
      {json{{"team_name", ""}}, nullptr},
      {json{{"team_name", 7}}, nullptr},
      {json{{"team_name", "my team"}}, "my team"},
      {json{{"team_name", "CON"}}, "CON"},
  };
  for (const Case& c : cases) {
    auto created = call(create, c.input);
    ASSERT_TRUE(created) << c.input.dump() << ": " << error_text(created);
    EXPECT_EQ(created->data["team_name"], "team-conv-1") << c.input.dump();
    EXPECT_EQ(created->data["requested_team_name"], c.requested) << c.input.dump();
    // All rows produce `team-conv-1`; without this deletion the next creation would be refused as
    // a duplicate.
    auto deleted = call(remove, json{{"team_name", "team-conv-1"}});
    ASSERT_TRUE(deleted) << error_text(deleted);
  }
}

TEST_F(TeamLifecycle, ATakenLeadNameFailsAndTheTeamEntryGoes) {
  // Taking the lead's name beforehand makes creation fail partway, after the team itself has been
  // registered.
  ASSERT_TRUE(run(names->register_agent_name("conv-1", "alpha", "team-lead", "someone")));
  auto created = call(create, json{{"team_name", "alpha"}});
  ASSERT_FALSE(created);
  EXPECT_EQ(error_text(created),
            "tool execution failed: Failed to register Lead name `team-lead`: name `team-lead` already registered "
            "in session/team");
  // Polls instead of checking once, as the removal of the team entry may finish after the failed
  // call has returned.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return !run(teams->get_team_handle("conv-1", "alpha")); }))
      << "the half-made team stayed registered";
}

TEST_F(TeamLifecycle, WithoutAConversationFolderTheTeamLivesInMemory) {
  ToolExecutionContext ctx = context;
  // Without a folder, creation still succeeds and touches neither `teams` nor `conv.json`,
  // although both places exist for the fixture. The agent id set on the next line becomes the
  // lead's id instead of the generated one.
  ctx.conversation_dir.reset();
  ctx.agent_id = "agent-7";
  auto created = call_in(create, json{{"team_name", "alpha"}}, ctx);
  ASSERT_TRUE(created) << error_text(created);
  EXPECT_FALSE(std::filesystem::exists(conv_dir / "teams"));
  EXPECT_EQ(json::parse(conv_json()).count("activeTeamName"), 0u);
  EXPECT_EQ(run(names->resolve_agent_id_by_name("conv-1", "alpha", "team-lead")), "agent-7");
}

TEST_F(TeamLifecycle, DeleteStampsClearsAndAllowsCreatingAgain) {
  ASSERT_TRUE(call(create, json{{"team_name", "alpha"}}));
  // Two running teammates with their own handles.
  auto bob = cancellation::new_cancellation_handle();
  // Registers a handle under bob's id; deletion must reach it through the registry and cancel it.
  run(cancellations->register_handle("conv-1", "alpha", "id-bob", bob));
  auto handle = run(teams->get_team_handle("conv-1", "alpha"));
  ASSERT_TRUE(handle);
  (*handle)->record.teammates.push_back(runtime::agent::TeamMember{"id-bob", "bob", runtime::agent::TeammateData{}, {}, {}});
  (*handle)->record.teammates.push_back(runtime::agent::TeamMember{"id-amy", "amy", runtime::agent::TeammateData{}, {}, {}});

  // Both list entries count as dismissed although the test registers a handle for `id-bob` alone:
  // the number follows the team's member list, not the handles.
  auto deleted = call(remove, json{{"team_name", "alpha"}});
  ASSERT_TRUE(deleted) << error_text(deleted);
  EXPECT_EQ(deleted->content, "Team `alpha` deleted; 2 teammate(s) dismissed.");
  EXPECT_EQ(deleted->data.dump(),
            R"({"session_id":"conv-1","team_existed":true,"team_name":"alpha","teammates_dismissed":2})");
  EXPECT_EQ(cancellation::cancellation_reason(bob), cancellation::CancellationReason::UserCancelled);
  // The config file stays on disk with a `deleted_at` stamp; it is not removed.
  EXPECT_TRUE(json::parse(read_all(config_of("alpha"))).contains("deleted_at"));
  // The key is set to null, not taken out of the file.
  EXPECT_TRUE(json::parse(conv_json())["activeTeamName"].is_null());
  EXPECT_EQ(run(teams->get_active_team_name("conv-1")), std::nullopt);

  // Deleting a team that is gone succeeds and reports `team_existed` as false, so a repeated call
  // does no harm.
  auto again = call(remove, json{{"team_name", "alpha"}});
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_EQ(again->content, "Team `alpha` did not exist — TeamDelete is a noop.");
  EXPECT_EQ(again->data["team_existed"], false);

  auto recreated = call(create, json{{"team_name", "alpha"}});
  ASSERT_TRUE(recreated) << error_text(recreated);
  // The stamped file left by the deletion must not block the name, and the new team's config must
  // not inherit the stamp.
  EXPECT_EQ(read_all(config_of("alpha")).find("deleted_at"), std::string::npos);
}

TEST_F(TeamLifecycle, DeleteOfAnotherTeamKeepsTheActiveOne) {
  ASSERT_TRUE(call(create, json{{"team_name", "alpha"}}));
  // Beta becomes active by being created last, so deleting alpha must leave the active name alone
  // in both the file and the registry.
  ASSERT_TRUE(call(create, json{{"team_name", "beta"}}));
  auto deleted = call(remove, json{{"team_name", "alpha"}});
  ASSERT_TRUE(deleted) << error_text(deleted);
  EXPECT_EQ(json::parse(conv_json())["activeTeamName"], "beta");
  EXPECT_EQ(run(teams->get_active_team_name("conv-1")), "beta");
}

TEST_F(TeamLifecycle, DeleteWithoutANameTakesTheContextsTeam) {
  ASSERT_TRUE(call(create, json{{"team_name", "alpha"}}));
  ToolExecutionContext ctx = context;
  ctx.active_team_name = "alpha";
  // An empty name is treated like an absent one, and the team is taken from the context's
  // `active_team_name`.
  auto deleted = call_in(remove, json{{"team_name", ""}}, ctx);
  ASSERT_TRUE(deleted) << error_text(deleted);
  EXPECT_EQ(deleted->content, "Team `alpha` deleted; 0 teammate(s) dismissed.");
}

TEST_F(TeamLifecycle, DeleteRefusals) {
  auto nothing = call(remove, json::object());
  EXPECT_EQ(error_text(nothing),
            "tool execution failed: TeamDelete requires team_name (no active team in this conversation)");
  // Creation replaces an unusable name with a generated one, but deletion refuses it, since a
  // substitute could point at a different team.
  auto bad = call(remove, json{{"team_name", "a b"}});
  EXPECT_EQ(error_text(bad), "tool execution failed: invalid team_name: team_name must match ^[a-zA-Z0-9_-]+$");
}

TEST_F(TeamLifecycle, SwitchChecksRulesThenExistenceAndWritesConvJsonFirst) {
  ASSERT_TRUE(call(create, json{{"team_name", "alpha"}}));
  ASSERT_TRUE(call(create, json{{"team_name", "beta"}}));
  EXPECT_EQ(error_text(call(switch_tool, json::object())), "tool execution failed: missing team_name");
  // The name passes the allowed-character pattern but consists of dashes alone, which a separate
  // rule refuses. `gamma` below satisfies both rules and fails on existence.
  EXPECT_EQ(error_text(call(switch_tool, json{{"team_name", "---"}})),
            "tool execution failed: invalid team_name: team_name `---` is degenerate (all dashes / dots)");
  EXPECT_EQ(error_text(call(switch_tool, json{{"team_name", "gamma"}})),
            "tool execution failed: team `gamma` not found in this conversation");

  ToolExecutionContext ctx = context;
  // Beta was created last, so the context agrees with the registry about the team being left.
  ctx.active_team_name = "beta";
  auto switched = call_in(switch_tool, json{{"team_name", "alpha"}}, ctx);
  ASSERT_TRUE(switched) << error_text(switched);
  EXPECT_EQ(switched->content, "Switched active team to `alpha`");
  EXPECT_EQ(switched->data.dump(), R"({"previous_team_name":"beta","team_name":"alpha"})");
  EXPECT_EQ(json::parse(conv_json())["activeTeamName"], "alpha");

  // The file is now invalid JSON, so updating its `activeTeamName` fails. The registry must still
  // say alpha afterwards, which shows that the file is written before memory changes; the other
  // order would leave the two disagreeing.
  std::ofstream(conv_dir / "conv.json", std::ios::binary) << "{broken";
  auto failed = call(switch_tool, json{{"team_name", "beta"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed).rfind("tool execution failed: write conv.json failed: ", 0), 0u) << error_text(failed);
  EXPECT_EQ(run(teams->get_active_team_name("conv-1")), "alpha");
}

TEST_F(TeamLifecycle, StepsAreRecordedWithTheirPayloads) {
  // A separate call id keeps these entries apart from those of other tests in the same log. It
  // must be set before `ctx` is copied below, so that both contexts carry it.
  context.tool_call_id = "call-diagnostics";
  ASSERT_TRUE(call(create, json{{"team_name", "alpha"}}));
  ToolExecutionContext ctx = context;
  ctx.active_team_name = "alpha";
  ASSERT_TRUE(call_in(switch_tool, json{{"team_name", "alpha"}}, ctx));
  // The empty input takes alpha from `ctx`. The second deletion names it outright and finds
  // nothing, yet still records an entry and a completion, with `team_existed` false.
  ASSERT_TRUE(call_in(remove, json::object(), ctx));
  ASSERT_TRUE(call(remove, json{{"team_name", "alpha"}}));
  // The diagnostics writer masks every member whose key holds "token", the count of cancelled handles too.
  EXPECT_EQ(testing::diagnostics_of("call-diagnostics"),
            (std::vector<std::string>{
                R"(tool.team_create.entry teamName=alpha agentId=lead-conv-1 {"requested_team_name":"alpha","team_name":"alpha"})",
                R"(tool.team_create.completed teamName=alpha agentId=lead-conv-1 {"lead_inbox_registered":true,"lead_name":"team-lead","lead_supervisor_marked_running":true,"team_name":"alpha"})",
                R"(tool.team_switch.completed teamName=alpha {"new_team_name":"alpha","old_team_name":"alpha"})",
                R"(tool.team_delete.entry teamName=alpha {"team_name":"alpha"})",
                R"(tool.team_delete.completed teamName=alpha {"team_existed":true,"team_name":"alpha","teammates_dismissed":0,"tokens_cancelled":"[REDACTED]"})",
                R"(tool.team_delete.entry teamName=alpha {"team_name":"alpha"})",
                R"(tool.team_delete.completed teamName=alpha {"team_existed":false,"team_name":"alpha","teammates_dismissed":0,"tokens_cancelled":"[REDACTED]"})",
            }));
}

// Broken files on the way do not stop TeamDelete: an unusable config.json is a warning, a conv.json that does
// not read is skipped without one, and neither file is touched.
TEST_F(TeamLifecycle, DeleteWarnsAboutAnUnusableConfigAndSkipsAnUnreadableConvJson) {
  ASSERT_TRUE(call(create, json{{"team_name", "alpha"}}));
  // Valid JSON, but an array has no place for a `deleted_at` member, so the stamp cannot be added.
  std::ofstream(config_of("alpha"), std::ios::binary) << "[]";
  std::ofstream(conv_dir / "conv.json", std::ios::binary) << R"({"activeTeamName":"alpha",)";
  tarvo::testing::ProcessLog log("app_lib::runtime::tools::builtin::team_tools");
  auto deleted = call(remove, json{{"team_name", "alpha"}});
  ASSERT_TRUE(deleted) << error_text(deleted);
  EXPECT_EQ(deleted->content, "Team `alpha` deleted; 0 teammate(s) dismissed.");
  const auto warnings = log.messages_with("[TeamDelete]");
  // Two files are unusable but one warning is expected; a second would mean that the unreadable
  // `conv.json` was reported too.
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(warnings[0].rfind("[TeamDelete] mark teams/alpha/config.json deleted failed: ", 0), 0u) << warnings[0];
  EXPECT_EQ(read_all(config_of("alpha")), "[]");
  EXPECT_EQ(conv_json(), R"({"activeTeamName":"alpha",)");
  // The active team in memory is cleared even though neither file could be updated.
  EXPECT_FALSE(run(teams->get_active_team_name("conv-1")));
}

// conv.json is the conversation store's file: the tools rewrite it only under the store's writer lock, so a
// broken lock stops them before they write.
TEST_F(TeamLifecycle, ConvJsonIsRewrittenUnderTheStoresWriterLock) {
  auto lock = std::make_shared<async::PoisonMutex<std::monostate>>();
  // Set on the shared context, so all later calls in this test use this lock. Both creations
  // succeed while it is healthy.
  context.conversation_writer_mutex = lock;
  ASSERT_TRUE(call(create, json{{"team_name", "alpha"}}));
  ASSERT_TRUE(call(create, json{{"team_name", "beta"}}));
  EXPECT_EQ(json::parse(conv_json())["activeTeamName"], "beta");

  // From here on, taking the lock reports an error. The file itself is still valid, so a failed
  // write can be blamed on the lock alone.
  lock->poison();
  const std::string before = conv_json();
  auto switched = call(switch_tool, json{{"team_name", "alpha"}});
  EXPECT_EQ(error_text(switched), "tool execution failed: write conv.json failed: file store writer mutex poisoned");
  // The switch failed before changing memory, so beta is still active.
  EXPECT_EQ(run(teams->get_active_team_name("conv-1")), "beta");
  // TeamDelete only warns about the file; the team still goes.
  auto deleted = call(remove, json{{"team_name", "beta"}});
  ASSERT_TRUE(deleted) << error_text(deleted);
  // The file still names beta as active while the registry no longer holds it: deletion puts
  // removing the team ahead of keeping the file in step.
  EXPECT_EQ(conv_json(), before);
  EXPECT_FALSE(run(teams->get_team_handle("conv-1", "beta")));
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::team
