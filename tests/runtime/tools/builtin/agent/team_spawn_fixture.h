/*
 * Puts the spawn fixture's calls inside a team. The constructor points the tool context at the
 * team's registries, and SetUp inserts the team itself, which takes a running runtime. A test can
 * then remove one piece from `context` to see how the call fails.
 */
#pragma once
// The spawn fixture with a team "alpha" of conversation "conv-1" led by "lead-1", and the team's
// registries (names, inboxes, cancellations) in the tool context, for the teammate cases.
#include <memory>

#include "runtime/agent/cancellation_registry.h"
#include "runtime/agent/inbox.h"
#include "runtime/agent/name_registry.h"
#include "runtime/tools/builtin/agent/spawn_fixture.h"

namespace tarvo::runtime::tools::builtin::agent::testing {

class TeamSpawnFixture : public SpawnFixture {
 protected:
  TeamSpawnFixture() {
    context.team_registry = teams;
    context.registries.agent_names = names;
    context.registries.teammate_inboxes = inboxes;
    context.registries.teammate_cancellations = cancels;
    context.active_team_name = "alpha";
    context.conversation_dir = temp.path() / "conv-1";
  }
  void SetUp() override {
    SpawnFixture::SetUp();
    runtime::agent::TeamRecord record;
    // The conversation and team name repeat those in `context`; if they differed, the active team
    // would not be found.
    record.session_id = "conv-1";
    record.team_name = "alpha";
    record.lead = runtime::agent::TeamMember{"lead-1", "team-lead", std::nullopt, {}, {}};
    team = runtime::agent::new_team_handle(record);
    // run() needs the started runtime, which is why the base SetUp comes first.
    ASSERT_TRUE(run(teams->insert_team("conv-1", "alpha", team)));
  }

  std::shared_ptr<runtime::agent::TeamRegistry> teams = std::make_shared<runtime::agent::TeamRegistry>();
  std::shared_ptr<runtime::agent::AgentNameRegistry> names = std::make_shared<runtime::agent::AgentNameRegistry>();
  std::shared_ptr<runtime::agent::InboxRegistry> inboxes = std::make_shared<runtime::agent::InboxRegistry>();
  std::shared_ptr<runtime::agent::TeammateCancellationRegistry> cancels = std::make_shared<runtime::agent::TeammateCancellationRegistry>();
  // Set in SetUp; shares the record with the registry, so tests can inspect who joined.
  runtime::agent::TeamHandle team;
};

}  // namespace tarvo::runtime::tools::builtin::agent::testing
