/*
 * Checks the table of agent definitions and the function that narrows a tool list for an agent.
 * Definitions are registered by name, and listing or looking them up returns copies that later
 * registrations don't alter. The tool filter is a free function that uses no registry, so its
 * cases are plain input and output lists.
 */
#include "runtime/agent/agent_registry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::runtime::agent {
namespace {

AgentDefinition named(std::string name, std::string description = "d") {
  AgentDefinition d;
  d.name = std::move(name);
  d.description = std::move(description);
  return d;
}

// Reduces definitions to their names in listing order, so that order can be compared directly.
std::vector<std::string> names(const std::vector<AgentDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

TEST(AgentRegistryTable, ByteOrderListingExactLookupAndReplacement) {
  AgentRegistry registry;
  EXPECT_TRUE(registry.list_agent_definitions().empty());
  // Registered out of order on purpose. Byte order puts `B` (0x42) before `a` (0x61), and `a`
  // before `ab` because it is a prefix of it.
  for (const char* n : {"b", "a", "ab", "B"}) registry.register_agent_definition(named(n));
  EXPECT_EQ(names(registry.list_agent_definitions()), (std::vector<std::string>{"B", "a", "ab", "b"}));

  registry.register_agent_definition(named("explore", "first"));
  registry.register_agent_definition(named("explore", "second"));
  auto listed = registry.list_agent_definitions();
  // Registering a name again replaces its entry instead of adding a second one, and lookup then
  // gives the later description.
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const auto& d) { return d.name == "explore"; }),
            1);
  ASSERT_TRUE(registry.get_agent_definition("explore"));
  EXPECT_EQ(registry.get_agent_definition("explore")->description, "second");
  // Lookup neither folds case nor trims spaces.
  EXPECT_FALSE(registry.get_agent_definition("Explore"));
  EXPECT_FALSE(registry.get_agent_definition(" explore"));

  // A returned copy does not follow later changes.
  auto copy = *registry.get_agent_definition("explore");
  registry.register_agent_definition(named("explore", "third"));
  EXPECT_EQ(copy.description, "second");
}

TEST(AgentRegistryTable, ToolFilter) {
  struct Case {
    std::vector<std::string> available, allowed, disallowed, expected;
  };
  // An empty allowed list means no restriction, yet Agent, TaskStop and AskUserQuestion are still
  // dropped. In the second case Agent goes although it is allowed, Read goes because disallowed
  // beats allowed, and Glob goes because it isn't listed, leaving Grep. The third keeps the order
  // of the available list and ignores the unknown name; the fourth shows that names match by case.
  const std::vector<Case> cases = {
      {{"Read", "Agent", "Grep", "TaskStop", "AskUserQuestion"}, {}, {}, {"Read", "Grep"}},
      {{"Read", "Glob", "Grep", "Agent"}, {"Grep", "Read", "Agent"}, {"Read"}, {"Grep"}},
      {{"Grep", "Read"}, {"Read", "Grep", "Missing"}, {}, {"Grep", "Read"}},
      {{"read", "Read"}, {"Read"}, {}, {"Read"}},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_agent_tools(c.available, c.allowed, c.disallowed), c.expected);
}

}  // namespace
}  // namespace tarvo::runtime::agent
