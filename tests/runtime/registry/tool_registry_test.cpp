/*
 * Builds registries from builtin and fake tools and compares their maps, their log lines and the
 * tool catalog with what is expected. Registry coroutines go through the fixture's run(), which
 * blocks until they finish, so a test can read the maps directly afterwards. The catalog is
 * reached through free functions that take no registry, and an entry made by registering a fake
 * can outlast the registry it was made for. The fakes therefore carry their own RegistryFake
 * names, and a test that borrows a builtin name such as Read checks that the builtin entry is
 * unchanged.
 */
#include "runtime/registry/tool_registry.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry_fixture.h"
#include "runtime/tools/tool_catalog.h"

namespace tarvo::runtime::registry {
namespace {

using nlohmann::json;
using testing::FakeTool;
using testing::RegistryTest;

// Inside this namespace the plain name ToolRegistry now means this fixture, so the tests must
// write registry::ToolRegistry to create the real registry type.
class ToolRegistry : public RegistryTest {};

// Gives the whole expected log line for a given number of global tools. The 18 is fixed text and
// equals the length of the request-scoped list in the test below, so a change to that list has to
// be made in both places.
std::string passed_line(std::size_t globals) {
  return "ToolRegistry catalog consistency check passed (" + std::to_string(globals) +
         " global runtime tools, 18 request-scoped runtime tools)";
}

// Pins the request-scoped list name by name, but holds the builtin tool objects only to the
// relative order of the global name list, which may contain names that have no builtin object.
TEST_F(ToolRegistry, RequestScopedAndGlobalNamesInTheirFixedOrder) {
  const std::vector<std::string_view> request_scoped{"WebSearch",
                                                     "Agent",
                                                     "WriteMemory",
                                                     "SearchMemory",
                                                     "Skill",
                                                     "TaskOutput",
                                                     "TaskStop",
                                                     "PowerShell",
                                                     "create_agenda_item",
                                                     "list_agenda_items",
                                                     "update_agenda_item",
                                                     "cancel_agenda_item",
                                                     "skip_occurrence",
                                                     "list_agenda_occurrences",
                                                     "RefreshSkills",
                                                     "ImageTask",
                                                     "SkillMarketSearch",
                                                     "SkillMarketInstall"};
  const std::vector<std::string> scoped = request_scoped_tools();
  // The views point into the strings of scoped, so that vector has to be a named local that lives
  // until the comparison is over.
  EXPECT_EQ(std::vector<std::string_view>(scoped.begin(), scoped.end()), request_scoped);
  // The builtin global objects come in the listed order, each a name of the list, none twice.
  auto tools = builtin_global_runtime_tools();
  // With no tools the loop below would check nothing and still pass.
  ASSERT_FALSE(tools.empty());
  const std::vector<std::string> globals = global_runtime_tools();
  auto next = globals.begin();
  for (const auto& tool : tools) {
    // The search starts where the last match ended. With a list A, B, C the tools A, C pass, while
    // C, A fail because A is no longer ahead of the cursor.
    next = std::find(next, globals.end(), tool->name());
    ASSERT_NE(next, globals.end()) << tool->name() << " out of order or not a global tool";
    // Stepping past the match is what catches duplicates: a second tool with the same name is
    // searched for only in the rest of the list.
    ++next;
  }
}

TEST_F(ToolRegistry, FreshBuildRegistersInOrderAndLogsOneConsistencyLine) {
  // The count comes from the builtin list itself, so adding a builtin tool does not require a new
  // number here.
  const std::size_t globals = builtin_global_runtime_tools().size();
  ASSERT_TRUE(run(build_tool_registry(registry_)));

  EXPECT_EQ(log_.messages_with("ToolRegistry catalog consistency check passed ("),
            std::vector<std::string>{passed_line(globals)});
  // The order of registration is read from the log, since the size and membership checks on the
  // map further down say nothing about order.
  std::vector<std::string> registering = log_.messages_with("Registering runtime tool: ");
  std::vector<std::string> expected;
  for (const auto& tool : builtin_global_runtime_tools())
    expected.push_back("Registering runtime tool: " + tool->name());
  EXPECT_EQ(registering, expected);
  EXPECT_EQ(registry_->runtime_tools.value.size(), globals);
  for (const auto& tool : builtin_global_runtime_tools()) {
    EXPECT_TRUE(has_runtime_tool(registry_->runtime_tools.value, tool->name())) << tool->name();
  }
}

TEST_F(ToolRegistry, ConsistencyCheckCases) {
  struct Case {
    const char* label;
    const char* name;
    bool definition;  // a runtime-time definition stands in for the catalog entry
    // An empty text means that the check is expected to pass.
    std::string error;
  };
  const Case cases[] = {
      {"no catalog entry", "RegistryFakeNoCatalog", false,
       "ToolRegistry consistency error: RuntimeTool 'RegistryFakeNoCatalog' is registered but missing from "
       "the tool catalog"},
      {"definition only", "RegistryFakeDefinitionOnly", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new registry and an empty log for each case keep the previous case's tool out of the count
    // and its lines out of the matches.
    registry_ = std::make_shared<registry::ToolRegistry>();
    log_.clear();
    // Normal registration would add the missing catalog entry, so the tool has to go straight into
    // the map for the inconsistency to exist.
    insert_raw(c.name, std::make_shared<FakeTool>(c.name));
    if (c.definition) {
      tools::ToolCatalogEntry entry;
      // new_catalog_tool_entry yields only the base part of an entry. Assigning through the base
      // reference fills that part and leaves the other fields of entry at their defaults.
      static_cast<tools::ToolCatalogEntryMeta&>(entry) = tools::new_catalog_tool_entry(c.name, "dynamic");
      registry_->tool_definitions.value.emplace(c.name, entry);
    }
    // Precondition of both cases: if the catalog already knew the name, the first could not fail
    // and the second would not prove that the definition was enough.
    ASSERT_FALSE(tools::lookup_catalog_tool_entry(c.name));
    // The explicit empty list keeps the builtin tools out, so the raw tool is the only global one
    // and the success line reports 1.
    Status checked = run(build_tool_registry(registry_, {}));
    if (c.error.empty()) {
      EXPECT_TRUE(checked);
      EXPECT_EQ(log_.messages_with("consistency check passed"), std::vector<std::string>{passed_line(1)});
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message(), c.error);
      EXPECT_TRUE(log_.messages_with("consistency check passed").empty());
    }
    // The definition map's names must not reach the catalog on the way out either.
    registry_->tool_definitions.value.clear();
  }
}

TEST_F(ToolRegistry, RegistrationKeysByDescriptionAndFillsOnlyMissingCatalogEntries) {
  // This is a copy taken before the fake Read is registered, so the last check compares against
  // the earlier content and not against the entry itself.
  const tools::ToolCatalogEntry read_before = *tools::lookup_catalog_tool_entry("Read");
  auto fresh = std::make_shared<FakeTool>("RegistryFakeFresh", "described here", "own-name-ignored");
  auto over_read = std::make_shared<FakeTool>("Read", "a different text", "also-ignored");
  register_tools({fresh, over_read});

  const auto& map = registry_->runtime_tools.value;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_TRUE(has_runtime_tool(map, "RegistryFakeFresh"));
  EXPECT_FALSE(has_runtime_tool(map, "own-name-ignored"));
  // The tool map takes the new object for Read even though the catalog entry of that name stays as
  // it was.
  EXPECT_EQ(map.at("Read"), over_read);

  auto added = tools::lookup_catalog_tool_entry("RegistryFakeFresh");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->description, "described here");
  // The fake supplies no schema, so the entry made at registration has an object schema with empty
  // properties.
  EXPECT_EQ(added->input_schema, (json{{"type", "object"}, {"properties", json::object()}}));
  EXPECT_EQ(*tools::lookup_catalog_tool_entry("Read"), read_before);
}

// The two stores treat a repeated name differently: the tool map takes the newer tool, the catalog
// keeps the older entry.
TEST_F(ToolRegistry, ReRegistrationReplacesWithoutGrowing) {
  auto first = std::make_shared<FakeTool>("RegistryFakeTwice", "first");
  auto second = std::make_shared<FakeTool>("RegistryFakeTwice", "second");
  register_tools({first});
  register_tools({second});
  EXPECT_EQ(registry_->runtime_tools.value.size(), 1u);
  EXPECT_EQ(registry_->runtime_tools.value.at("RegistryFakeTwice"), second);
  // The catalog keeps the entry the first registration made.
  EXPECT_EQ(tools::lookup_catalog_tool_entry("RegistryFakeTwice")->description, "first");

  RuntimeToolMap map;
  // insert_runtime_tool returns the tool it displaced, or null when the name was new.
  EXPECT_EQ(insert_runtime_tool(map, "x", first), nullptr);
  EXPECT_EQ(insert_runtime_tool(map, "x", second), first);
  EXPECT_EQ(map.size(), 1u);
}

// Read counts as a runtime name through the map, WebSearch without being in it because it is
// request-scoped. Names must match exactly: another case, a missing last letter or an extra one
// gives false for both questions.
TEST_F(ToolRegistry, RuntimeNameAndOverrideRules) {
  RuntimeToolMap map;
  (void)insert_runtime_tool(map, "Read", std::make_shared<FakeTool>("Read"));
  struct Case {
    const char* name;
    bool runtime_name;
    bool needs_override;
  };
  const Case cases[] = {
      {"WebSearch", true, false},
      {"websearch", false, false},
      {"Read", true, false},
      {"read", false, false},
      {"SkillMarketSearch", true, true},
      {"SkillMarketInstall", true, true},
      {"SkillMarketSearc", false, false},
      {"SkillMarketSearchX", false, false},
      {"skillmarketsearch", false, false},
      {"", false, false},
      {"mcp__srv__tool", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_runtime_tool_name(map, c.name), c.runtime_name);
    EXPECT_EQ(requires_description_override(c.name), c.needs_override);
  }
}

TEST_F(ToolRegistry, LastReferenceUnregistersDefinitionsFromTheCatalog) {
  const std::string name = "mcp__registry_drop__tool";
  tools::ToolCatalogEntry entry;
  static_cast<tools::ToolCatalogEntryMeta&>(entry) = tools::new_catalog_tool_entry(name, "from a server");
  // The name goes into the catalog and into the registry's definition map, because it is the names
  // in that map which are withdrawn when the registry is destroyed.
  tools::register_catalog_tool(entry);
  registry_->tool_definitions.value.emplace(name, entry);
  ASSERT_TRUE(tools::lookup_catalog_tool_entry(name));

  SharedToolRegistry other_holder = registry_;
  // Two pointers share the registry here. This reset leaves one owner, so nothing may be withdrawn
  // until other_holder lets go as well.
  registry_.reset();
  EXPECT_TRUE(tools::lookup_catalog_tool_entry(name)) << "a holder remains";
  other_holder.reset();
  EXPECT_FALSE(tools::lookup_catalog_tool_entry(name));
  EXPECT_TRUE(tools::lookup_catalog_tool_entry("Read")) << "builtin entries stay";
  // The reset left the fixture's pointer null, and helpers such as insert_raw dereference it.
  registry_ = std::make_shared<registry::ToolRegistry>();
}

}  // namespace
}  // namespace tarvo::runtime::registry
