/*
 * Checks that wire_team_context carries the team services over from AgentRuntimeServices into a
 * ToolExecutionContext. The team registry, agent names and inboxes form one group that is set
 * whole or left out whole, while the cancellation registry and the lead idle supervisor are
 * carried over on their own. A bare context shows the starting point, where the require_ helpers
 * return errors that name the setter to call. A last test covers shared ownership when
 * with_lead_idle is applied twice.
 */
#include "runtime/worker/team_context.h"

#include <gtest/gtest.h>

#include "runtime/agent/cancellation_registry.h"
#include "runtime/agent/inbox.h"
#include "runtime/agent/lead_idle.h"
#include "runtime/agent/name_registry.h"

namespace tarvo::runtime::agent {
namespace {

using tools::ToolExecutionContext;

// Makes new objects on each call, so a case can reset a slot without changing the services of
// another case.
AgentRuntimeServices full_services() {
  AgentRuntimeServices s;
  s.team_registry = std::make_shared<TeamRegistry>();
  s.agent_names = std::make_shared<AgentNameRegistry>();
  s.inbox_registry = std::make_shared<InboxRegistry>();
  s.cancellation_registry = std::make_shared<TeammateCancellationRegistry>();
  s.lead_idle_supervisor = std::make_shared<LeadIdleSupervisor>();
  return s;
}

TEST(TeamContextWiring, ABareContextHasNoTeamSlots) {
  ToolExecutionContext context;
  EXPECT_FALSE(context.team_registry);
  EXPECT_FALSE(context.registries.agent_names);
  EXPECT_FALSE(context.registries.teammate_inboxes);
  EXPECT_FALSE(context.registries.teammate_cancellations);
  EXPECT_FALSE(context.lead_idle);
  auto teams = tools::require_team_registry(context);
  ASSERT_FALSE(teams);
  EXPECT_EQ(teams.error().message(),
            "team_registry not injected into ToolExecutionContext — use with_team_registry()");
  auto names = tools::require_agent_names(context);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(),
            "agent_names not injected into ToolExecutionContext — use with_agent_names()");
}

TEST(TeamContextWiring, TheThreeRegistriesGoInTogetherOrNotAtAll) {
  const AgentRuntimeServices full = full_services();
  // The comparisons below are between shared pointers, so the context must hold the very objects
  // of the services and not equal copies.
  auto wired = runtime::worker::wire_team_context(ToolExecutionContext{}, full);
  EXPECT_EQ(wired.team_registry, full.team_registry);
  EXPECT_EQ(wired.registries.agent_names, full.agent_names);
  EXPECT_EQ(wired.registries.teammate_inboxes, full.inbox_registry);
  EXPECT_EQ(wired.registries.teammate_cancellations, full.cancellation_registry);
  EXPECT_EQ(wired.lead_idle, full.lead_idle_supervisor);
  EXPECT_TRUE(tools::require_team_registry(wired));
  EXPECT_TRUE(tools::require_agent_names(wired));

  struct Case {
    const char* missing;
    void (*drop)(AgentRuntimeServices&);
  };
  const Case cases[] = {
      {"inbox registry", [](AgentRuntimeServices& s) { s.inbox_registry.reset(); }},
      {"agent names", [](AgentRuntimeServices& s) { s.agent_names.reset(); }},
      {"team registry", [](AgentRuntimeServices& s) { s.team_registry.reset(); }},
  };
  // With agent_names dropped, for example, partial still holds a team registry and an inbox
  // registry, yet the context must show neither.
  for (const auto& c : cases) {
    AgentRuntimeServices partial = full_services();
    c.drop(partial);
    auto context = runtime::worker::wire_team_context(ToolExecutionContext{}, partial);
    EXPECT_FALSE(context.team_registry) << c.missing;
    EXPECT_FALSE(context.registries.agent_names) << c.missing;
    EXPECT_FALSE(context.registries.teammate_inboxes) << c.missing;
    // The supervisor and the cancellation registry do not depend on the three.
    EXPECT_EQ(context.lead_idle, partial.lead_idle_supervisor) << c.missing;
    EXPECT_EQ(context.registries.teammate_cancellations, partial.cancellation_registry) << c.missing;
  }
}

TEST(TeamContextWiring, ASecondSupervisorReplacesTheFirst) {
  auto first = std::make_shared<LeadIdleSupervisor>();
  auto second = std::make_shared<LeadIdleSupervisor>();
  std::weak_ptr<LeadIdleSupervisor> first_seen = first;
  auto context = tools::with_lead_idle(ToolExecutionContext{}, first);
  // Drops the test's own reference, leaving the context as the only owner. Without this the weak
  // pointer could not expire, whatever the second call did.
  first.reset();
  context = tools::with_lead_idle(std::move(context), second);
  EXPECT_EQ(context.lead_idle, second);
  EXPECT_TRUE(first_seen.expired()) << "the context kept the first supervisor";
}

}  // namespace
}  // namespace tarvo::runtime::agent
