/*
 * Exercises the session-keyed registries of teams and agent names, plus the registry of agent
 * definitions, through the results of their calls. Async calls go through the fixture's `run`,
 * which blocks the test thread until the task is done, so the steps of a test are strictly
 * ordered. The two race tests instead spawn many tasks on the same executor and join them before
 * reading the win counter. Registries are locals of each test body, so no entry carries over from
 * one test to the next.
 */
#include "runtime/agent/team_registries.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "runtime/agent/agent_registry.h"
#include "runtime/agent/name_registry.h"
#include "support/checked_runtime.h"

namespace tarvo::team_registries_test {
namespace {

using namespace runtime;

// Makes a new record on each call, so two teams with the same session and name are still different
// objects; that is why identity is checked below by comparing handle pointers.
agent::TeamHandle team(std::string session, std::string name) {
  agent::TeamRecord record;
  record.session_id = std::move(session);
  record.team_name = std::move(name);
  record.lead = agent::TeamMember{"lead-1", "team-lead", std::nullopt, {}, {}};
  return agent::new_team_handle(std::move(record));
}

class RegistryTest : public ::testing::Test {
 protected:
  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(rt_.executor(), std::move(task));
  }
  void SetUp() override { rt_.start(); }
  // Belongs to the fixture, so it outlives the registry locals of the test body; tasks given raw
  // pointers to those locals must be joined before the body ends.
  async::Runtime rt_{test::checked_runtime_options()};
};

using TeamRegistry = RegistryTest;

TEST_F(TeamRegistry, ActiveTeamIsTheLastSetAndOutlivesRemoval) {
  // A stack object: the shared pointer built from it further down carries a deleter that does
  // nothing, because the default one would delete a local.
  runtime::agent::TeamRegistry registry;
  EXPECT_EQ(run(registry.get_active_team_name("s1")), std::nullopt);
  run(registry.set_active_team_name("s1", "a"));
  run(registry.set_active_team_name("s1", "b"));
  EXPECT_EQ(run(registry.get_active_team_name("s1")), "b");
  EXPECT_EQ(run(registry.get_active_team_name("S1")), std::nullopt) << "keys are exact bytes";
  // The virtual the chat turn reads answers the same.
  EXPECT_EQ(run(agent::get_active_team_name(
                std::shared_ptr<runtime::agent::TeamRegistry>(&registry, [](runtime::agent::TeamRegistry*) {}), "s1")),
            "b");

  // Until here "b" was active with no such team inserted, so setting the active name does not
  // require the team to exist.
  ASSERT_TRUE(run(registry.insert_team("s1", "b", team("s1", "b"))));
  ASSERT_TRUE(run(registry.remove_team_entry("s1", "b")).has_value());
  EXPECT_EQ(run(registry.get_active_team_name("s1")), "b") << "removal leaves the active name alone";
}

TEST_F(TeamRegistry, LookupsAndRemoval) {
  runtime::agent::TeamRegistry registry;
  auto alpha = team("s1", "alpha");
  ASSERT_TRUE(run(registry.insert_team("s1", "alpha", alpha)));
  // Offers a different handle for a taken key; the pointer comparison on `held` below shows that
  // the first one is still stored.
  EXPECT_FALSE(run(registry.insert_team("s1", "alpha", team("s1", "alpha"))))
      << "a second insert replaces nothing";
  ASSERT_TRUE(run(registry.insert_team("s1", "beta", team("s1", "beta"))));

  // An unknown session and an unknown team in a known session give the caller the same empty
  // answer.
  EXPECT_EQ(run(registry.get_team_handle("s9", "alpha")), std::nullopt);
  EXPECT_EQ(run(registry.get_team_handle("s1", "gamma")), std::nullopt);
  auto held = run(registry.get_team_handle("s1", "alpha"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->get(), alpha.get());
  EXPECT_EQ(run(registry.list_session_teams("s1")).size(), 2u);
  EXPECT_TRUE(run(registry.list_session_teams("s9")).empty());

  auto removed = run(registry.remove_team_entry("s1", "alpha"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->get(), alpha.get());
  EXPECT_EQ(run(registry.get_team_handle("s1", "alpha")), std::nullopt);
  // The handle taken before removal still works, lock and all.
  {
    // Locking is a task as well, so it goes through `run`; the block releases the guard before the
    // registry is used again.
    auto guard = run((*held)->mutex.lock());
    EXPECT_EQ((*held)->record.team_name, "alpha");
  }
  EXPECT_TRUE(run(registry.has_session_entry("s1")));
  ASSERT_TRUE(run(registry.remove_team_entry("s1", "beta")));
  EXPECT_FALSE(run(registry.has_session_entry("s1"))) << "the last team takes the session entry with it";
  EXPECT_TRUE(run(registry.list_session_teams("s1")).empty());
}

TEST_F(TeamRegistry, RemovingAnAbsentTeamClearsAnEmptySession) {
  runtime::agent::TeamRegistry registry;
  ASSERT_TRUE(run(registry.insert_team("s1", "alpha", team("s1", "alpha"))));
  EXPECT_EQ(run(registry.remove_team_entry("s1", "nope")), std::nullopt);
  EXPECT_TRUE(run(registry.has_session_entry("s1"))) << "a session with teams keeps its entry";
  ASSERT_TRUE(run(registry.remove_team_entry("s1", "alpha")));
  // The session entry went with "alpha" one step earlier, so the repeated removal finds no session
  // at all and must not bring the entry back.
  EXPECT_EQ(run(registry.remove_team_entry("s1", "alpha")), std::nullopt);
  EXPECT_FALSE(run(registry.has_session_entry("s1")));
}

TEST_F(TeamRegistry, ConcurrentInsertsOfOneNameHaveOneWinner) {
  runtime::agent::TeamRegistry registry;
  std::atomic<int> wins{0};
  std::vector<async::TaskHandle> tasks;
  for (int i = 0; i < 200; ++i) {
    // The lambda captures nothing and takes pointers as arguments: parameters are copied into the
    // coroutine frame, while captures would stay in a temporary closure that is gone before the
    // task ends.
    tasks.push_back(async::spawn(
        rt_.executor(), [](runtime::agent::TeamRegistry* r, std::atomic<int>* w, int i) -> async::Task<void> {
          // Twenty tasks compete for each of ten names: i = 3, 13, ..., 193 all try "team-3" and
          // one may win. The records all say "x", so the ten entries listed later prove that the
          // key is the name argument, not the record's field.
          if (co_await r->insert_team("s1", "team-" + std::to_string(i % 10), team("s1", "x"))) ++*w;
        }(&registry, &wins, i)));
  }
  for (auto& t : tasks) ASSERT_TRUE(run(t.join()));
  EXPECT_EQ(wins.load(), 10);
  EXPECT_EQ(run(registry.list_session_teams("s1")).size(), 10u);
}

using AgentNames = RegistryTest;

TEST_F(AgentNames, RegisterChecksAndInsertsUnderOneHold) {
  agent::AgentNameRegistry names;
  // Session, team and name together form the key: the registrations below change one part at a
  // time, and just the exact repeat is refused.
  ASSERT_TRUE(run(names.register_agent_name("s1", "alpha", "analyst", "id-1")));
  auto again = run(names.register_agent_name("s1", "alpha", "analyst", "id-2"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().name, "analyst");
  EXPECT_EQ(run(names.resolve_agent_id_by_name("s1", "alpha", "analyst")), "id-1") << "the first id stays";
  EXPECT_TRUE(run(names.register_agent_name("s1", "beta", "analyst", "id-3")));
  EXPECT_TRUE(run(names.register_agent_name("s2", "alpha", "analyst", "id-4")));
  EXPECT_TRUE(run(names.register_agent_name("s1", "alpha", "Analyst", "id-5"))) << "names are exact bytes";

  EXPECT_EQ(run(names.resolve_agent_id_by_name("s1", "alpha", "nobody")), std::nullopt);
  EXPECT_EQ(run(names.resolve_agent_name_by_id("s1", "alpha", "id-1")), "analyst");
  EXPECT_EQ(run(names.resolve_agent_name_by_id("s1", "alpha", "id-9")), std::nullopt);
  EXPECT_EQ(run(names.resolve_agent_name_by_id("s1", "zeta", "id-1")), std::nullopt);

  // Unregistering an unknown name must leave the other names of the team alone.
  run(names.unregister_agent_name("s1", "alpha", "ghost"));
  EXPECT_EQ(run(names.resolve_agent_id_by_name("s1", "alpha", "analyst")), "id-1");
  run(names.unregister_agent_name("s1", "alpha", "analyst"));
  // A freed name can be taken again, and the lookup then follows the new id instead of remembering
  // "id-1".
  EXPECT_TRUE(run(names.register_agent_name("s1", "alpha", "analyst", "id-6")));
  EXPECT_EQ(run(names.resolve_agent_id_by_name("s1", "alpha", "analyst")), "id-6");
}

TEST_F(AgentNames, RacingRegistrationsOfOneNameHaveOneWinner) {
  agent::AgentNameRegistry names;
  std::atomic<int> wins{0};
  std::vector<async::TaskHandle> tasks;
  for (int i = 0; i < 100; ++i) {
    tasks.push_back(async::spawn(
        rt_.executor(), [](agent::AgentNameRegistry* n, std::atomic<int>* w, int i) -> async::Task<void> {
          // Each task brings its own id, so a second success could not be excused as repeating an
          // identical registration.
          auto r = co_await n->register_agent_name("s1", "t", "dev", std::to_string(i));
          if (r) ++*w;
        }(&names, &wins, i)));
  }
  for (auto& t : tasks) ASSERT_TRUE(run(t.join()));
  EXPECT_EQ(wins.load(), 1);
}

TEST_F(AgentNames, DefinitionLookupIsExact) {
  agent::AgentRegistry registry;
  EXPECT_EQ(registry.get_agent_definition("general-purpose"), std::nullopt)
      << "an empty registry finds nothing";
  agent::AgentDefinition def;
  def.name = "general-purpose";
  registry.register_agent_definition(def);
  EXPECT_TRUE(registry.get_agent_definition("general-purpose"));
  // Each candidate catches one kind of loose matching: a default for the empty name, ignoring
  // case, trimming spaces, and accepting a prefix.
  for (const char* name : {"", "General-Purpose", "general-purpose ", "general"}) {
    EXPECT_EQ(registry.get_agent_definition(name), std::nullopt) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace tarvo::team_registries_test
