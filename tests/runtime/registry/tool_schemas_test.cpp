/*
 * Checks the list of tool definitions prepared for a model request: which tools are in it, where
 * each description and parameter schema comes from, how the list is sorted and which locks are
 * held meanwhile. The filter tests start from a registry with the builtin tools and call
 * get_schemas_filtered, mostly through the schemas() helper. They judge the result twice, by the
 * returned definitions and by the trace lines in the log. Since log lines add up over calls, the
 * log is cleared before a call whose lines are compared. The ordering tests at the end use the
 * sort function alone and then a full list.
 */
#include "runtime/registry/tool_schemas.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async/notify.h"
#include "common/async/task.h"
#include "support/wait.h"

#include "registry_fixture.h"
#include "runtime/tools/tool_catalog.h"

namespace tarvo::runtime::registry {
namespace {

using nlohmann::json;
using testing::FakePluginTool;
using testing::FakeTool;
using testing::find_definition;
using testing::names_of;
using testing::RegistryTest;

// Serves both as a filter and as the set removed by hand from the full list, so the two ways of
// leaving these tools out can be compared.
const std::vector<std::string> kWorkspaceToolNames{"Read", "Glob",       "Write", "Edit",
                                                   "Bash", "PowerShell", "Grep"};

// The fixture has the same name as the filter type, which is why the tests spell the latter
// registry::ToolNameFilter.
class ToolNameFilter : public RegistryTest {
 protected:
  // The base SetUp has to come first: it starts the runtime on which run() executes the build.
  // Clearing the log afterwards removes the build's own lines, so the tests see only what their
  // calls wrote.
  void SetUp() override {
    RegistryTest::SetUp();
    ASSERT_TRUE(run(build_tool_registry(registry_)));
    log_.clear();
  }
  // Blocks the test thread until the list is complete. A test that has to act while the list is
  // still being made cannot use this and spawns the coroutine itself.
  std::vector<llm::ToolDefinition> schemas(registry::ToolNameFilter filter,
                                           ToolDescriptionOverrides overrides = {},
                                           tools::ToolDescriptionContext context = {}) {
    return run(get_schemas_filtered(registry_, std::move(filter), std::move(context), std::move(overrides)));
  }
};

TEST_F(ToolNameFilter, OnlyExceptAndAllOverTheRealCatalog) {
  // The expected lists are derived from the unfiltered result, so they follow the catalog as tools
  // are added.
  const auto all = names_of(schemas(registry::ToolNameFilter::all()));
  ASSERT_FALSE(all.empty());
  std::vector<std::string> without_workspace;
  for (const auto& n : all)
    if (std::find(kWorkspaceToolNames.begin(), kWorkspaceToolNames.end(), n) == kWorkspaceToolNames.end())
      without_workspace.push_back(n);
  // Six of the seven are offered at all ("Bash" is neither global nor request-scoped).
  EXPECT_EQ(all.size() - without_workspace.size(), 6u);

  struct Case {
    const char* label;
    registry::ToolNameFilter filter;
    std::vector<std::string> expected;
  };
  // An empty "only" list offers nothing, whereas an empty "except" list offers everything. Names
  // are case-sensitive: "read" does not bring in Read, which leaves Grep and WebSearch of the four
  // names asked for.
  const Case cases[] = {
      {"only nothing", registry::ToolNameFilter::only({}), {}},
      {"except nothing", registry::ToolNameFilter::except({}), all},
      {"except the workspace tools", registry::ToolNameFilter::except(kWorkspaceToolNames),
       without_workspace},
      {"only, unknown names pass silently",
       registry::ToolNameFilter::only({"Grep", "NoSuchTool", "read", "WebSearch"}),
       {"Grep", "WebSearch"}},
      {"except, unknown names change nothing", registry::ToolNameFilter::except({"NoSuchTool"}), all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(names_of(schemas(c.filter)), c.expected);
  }
}

// A request-scoped tool without an override normally falls back to its catalog entry, as WebSearch
// does. The two marketplace tools have no such fallback and are left out, each with a trace line
// giving the reason.
TEST_F(ToolNameFilter, MarketplaceToolsOnlyThroughOverridesWithTheirTraceLines) {
  auto without = schemas(registry::ToolNameFilter::all());
  EXPECT_FALSE(find_definition(without, "SkillMarketSearch"));
  EXPECT_FALSE(find_definition(without, "SkillMarketInstall"));
  EXPECT_EQ(
      log_.messages_with("skipped request-scoped tool"),
      (std::vector<std::string>{
          "[tool-desc-trace] skipped request-scoped tool: id=SkillMarketSearch reason=requires_override",
          "[tool-desc-trace] skipped request-scoped tool: id=SkillMarketInstall reason=requires_override"}));
  EXPECT_EQ(log_.messages_with("id=WebSearch"),
            std::vector<std::string>{
                "[tool-desc-trace] fell back to static catalog for tool: id=WebSearch reason=no_override"});

  // Without this the skip lines of the first call would be matched again below, where only
  // SkillMarketInstall may appear.
  log_.clear();
  const llm::ToolDefinition search{"SkillMarketSearch", "rendered for this request",
                                   json{{"type", "object"}, {"x", 1}}};
  // The text contains the subagent section, so the trace lines must report has_emp_section=true
  // for Agent, and false for the marketplace search, whose text has none.
  const llm::ToolDefinition agent{
      "Agent", "base\n\n<available_subagent_types>\n- `emp-1` — e\n</available_subagent_types>",
      json{{"type", "object"}}};
  // An override for a name that is not request-scoped is never looked at.
  const llm::ToolDefinition stray{"Read", "must not appear", json::object()};
  // Two agents, of which one has the employee kind, give ctx_agents=2 and ctx_employees=1 in the
  // entry line.
  tools::ToolDescriptionContext context{{{"emp-1", "e", tools::kEmployeeAgentKind}, {"explore", "x", 0}}};
  auto with = schemas(registry::ToolNameFilter::all(),
                      {{"SkillMarketSearch", search}, {"Agent", agent}, {"Read", stray}}, context);
  const llm::ToolDefinition* got = find_definition(with, "SkillMarketSearch");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->description, search.description);
  EXPECT_EQ(got->parameters, search.parameters);
  EXPECT_NE(find_definition(with, "Read")->description, stray.description);
  EXPECT_FALSE(find_definition(with, "SkillMarketInstall"));

  // The keys are logged in name order, although SkillMarketSearch was passed first. Read is listed
  // because it was passed, but it has no "used override" line below because it was not applied.
  EXPECT_EQ(
      log_.messages_with("entered get_schemas_filtered"),
      std::vector<std::string>{"[tool-desc-trace] entered get_schemas_filtered ctx_employees=1 ctx_agents=2 "
                               "overrides_keys=[\"Agent\", \"Read\", \"SkillMarketSearch\"]"});
  EXPECT_EQ(
      log_.messages_with("used override"),
      (std::vector<std::string>{"[tool-desc-trace] used override for tool: id=Agent desc_len=" +
                                    std::to_string(agent.description.size()) + " has_emp_section=true",
                                "[tool-desc-trace] used override for tool: id=SkillMarketSearch desc_len=" +
                                    std::to_string(search.description.size()) + " has_emp_section=false"}));
  EXPECT_EQ(
      log_.messages_with("skipped request-scoped tool"),
      std::vector<std::string>{
          "[tool-desc-trace] skipped request-scoped tool: id=SkillMarketInstall reason=requires_override"});
  // The closing line describes the finished list: its total equals the number of definitions
  // returned, and both agent flags come out true because of the Agent override.
  EXPECT_EQ(
      log_.messages_with("get_schemas_filtered done"),
      std::vector<std::string>{"[tool-desc-trace] get_schemas_filtered done: total=" +
                               std::to_string(with.size()) + " agent_found=true agent_has_emp_section=true"});
}

TEST_F(ToolNameFilter, RuntimeToolsAreDescribedForTheRequestAndLogged) {
  // The section flag depends on the opening tag in the text alone. This description has no closing
  // tag, and none of the agents in the context is an employee, yet the flag is expected to be
  // true.
  auto fake = std::make_shared<FakeTool>("FilterFakeGlobal", "héllo <available_subagent_types>");
  register_tools({fake});
  log_.clear();
  tools::ToolDescriptionContext context{{{"a", "", 0}, {"b", "", 0}, {"c", "", 0}}};
  auto got = schemas(registry::ToolNameFilter::only({"FilterFakeGlobal"}), {}, context);
  ASSERT_EQ(names_of(got), std::vector<std::string>{"FilterFakeGlobal"});
  // The fake stores the number of agents in the context it was last given, so 3 proves that the
  // caller's context was passed on.
  EXPECT_EQ(fake->last_context_agents(), 3u) << "the request's context reaches the tool";
  EXPECT_EQ(got[0].parameters, (json{{"type", "object"}, {"properties", json::object()}}));
  // The length is counted in bytes: "héllo" takes 6 because é is two bytes in UTF-8, the space 1
  // and the tag 26, which makes 33 for 32 characters.
  EXPECT_EQ(log_.messages_with("pushed runtime tool"),
            std::vector<std::string>{"[tool-desc-trace] pushed runtime tool: id=FilterFakeGlobal desc_len=33 "
                                     "has_emp_section=true"});
  EXPECT_EQ(log_.messages_with("get_schemas_filtered done"),
            std::vector<std::string>{"[tool-desc-trace] get_schemas_filtered done: total=1 agent_found=false "
                                     "agent_has_emp_section=false"});
}

// Uses one tool for each source of parameters. The schemas differ on purpose: the definition has a
// required field, and the last fallback is an object without even the empty properties that a
// registered fake gets from its catalog entry.
TEST_F(ToolNameFilter, ParametersComeFromDefinitionsThenCatalogThenBareObject) {
  tools::ToolCatalogEntry dynamic;
  static_cast<tools::ToolCatalogEntryMeta&>(dynamic) =
      tools::new_catalog_tool_entry("FilterFakeDynamic", "d");
  dynamic.input_schema = json{{"type", "object"}, {"required", {"q"}}};
  // Going past registration matters for both fakes, since registering them would create catalog
  // entries and the bare fallback would never be reached.
  insert_raw("FilterFakeDynamic", std::make_shared<FakeTool>("FilterFakeDynamic"));
  registry_->tool_definitions.value.emplace("FilterFakeDynamic", dynamic);
  insert_raw("FilterFakeBare", std::make_shared<FakeTool>("FilterFakeBare"));

  auto got = schemas(registry::ToolNameFilter::all());
  EXPECT_EQ(find_definition(got, "FilterFakeDynamic")->parameters, dynamic.input_schema);
  EXPECT_EQ(find_definition(got, "FilterFakeBare")->parameters, (json{{"type", "object"}}));
  EXPECT_EQ(find_definition(got, "Read")->parameters, tools::lookup_catalog_tool_entry("Read")->input_schema);
  // A registry withdraws the names in this map from the catalog when it is destroyed, so the map
  // is emptied first.
  registry_->tool_definitions.value.clear();
}

// WebSearch is now both a registered tool and a request-scoped name. The registered tool wins, and
// the request-scoped pass must not add it a second time.
TEST_F(ToolNameFilter, RequestScopedNameRegisteredGloballyIsOfferedOnce) {
  register_tools({std::make_shared<FakeTool>("WebSearch", "the registry's own")});
  log_.clear();
  auto got = schemas(registry::ToolNameFilter::all());
  const auto names = names_of(got);
  EXPECT_EQ(std::count(names.begin(), names.end(), "WebSearch"), 1);
  // Registration leaves an existing catalog entry alone, so this text can only have come from the
  // tool's own description.
  EXPECT_EQ(find_definition(got, "WebSearch")->description, "the registry's own");
  // The missing fallback line shows that the static entry was not used at all, rather than added
  // and then removed.
  EXPECT_TRUE(log_.messages_with("fell back to static catalog for tool: id=WebSearch").empty());
}

// Covers both kinds of clash: Read is in the runtime tool map and WebSearch is request-scoped.
// PluginFakeA clashes with neither and is offered with the plugin's own schema.
TEST_F(ToolNameFilter, PluginToolsNeverShadowRuntimeNames) {
  auto& plugins = registry_->plugin_tools.value;
  for (const char* name : {"PluginFakeA", "Read", "WebSearch"})
    plugins.emplace(name, std::make_pair(std::string("meta"), std::make_shared<FakePluginTool>(name)));
  auto got = schemas(registry::ToolNameFilter::except({"PluginFakeB"}));
  ASSERT_TRUE(find_definition(got, "PluginFakeA"));
  EXPECT_EQ(find_definition(got, "PluginFakeA")->parameters, (json{{"type", "object"}, {"plugin", true}}));
  // The fake plugin describes itself as "plugin " plus its name, so this text would show that the
  // plugin had taken the place of the runtime tool.
  EXPECT_NE(find_definition(got, "Read")->description, "plugin Read");
  EXPECT_NE(find_definition(got, "WebSearch")->description, "plugin WebSearch");
  // The name filter applies to plugin tools as well as to runtime tools.
  EXPECT_FALSE(find_definition(schemas(registry::ToolNameFilter::except({"PluginFakeA"})), "PluginFakeA"));
}

// A tool whose description waits until the test lets it go.
class GatedTool final : public tools::RuntimeTool {
 public:
  // The gate is shared with the test, which counts the waiters on it and later opens it.
  explicit GatedTool(std::shared_ptr<async::Notify> gate) : gate_(std::move(gate)) {}
  std::string name() const override { return "FilterFakeGated"; }
  async::Task<tools::ToolCatalogEntryMeta> catalog_entry() const override {
    co_return tools::new_catalog_tool_entry("FilterFakeGated", "gated");
  }
  async::Task<tools::ToolCatalogEntryMeta> description(tools::ToolDescriptionContext) const override {
    // Suspends the coroutine that is building the list, which stops it at a known point with its
    // locks still held.
    co_await gate_->notified();
    co_return tools::new_catalog_tool_entry("FilterFakeGated", "gated");
  }
  async::Task<tools::ToolCallResult> call(nlohmann::json, tools::ToolExecutionContext) const override {
    co_return tools::ToolResult{};
  }

 private:
  std::shared_ptr<async::Notify> gate_;
};

// Holds one list open in the middle of a description and tries the locks from outside. Reading
// must stay possible, while writing to the tool map or the definition map must fail until the list
// is complete.
TEST_F(ToolNameFilter, ChangesWaitWhileAListIsBeingDescribedReadersDoNot) {
  auto gate = std::make_shared<async::Notify>();
  insert_raw("FilterFakeGated", std::make_shared<GatedTool>(gate));
  // Spawned with a future because the test thread must stay free to open the gate. The blocking
  // run() would never return here.
  auto pending = boost::asio::co_spawn(
      runtime_.executor(), get_schemas_filtered(registry_, registry::ToolNameFilter::all(), {}, {}),
      boost::asio::use_future);
  // Until the description is waiting on the gate, the list may not have taken its locks, and the
  // checks below would prove nothing.
  ASSERT_TRUE(tarvo::test::wait_until([&] { return gate->waiting() == 1; })) << "description never awaited";
  EXPECT_FALSE(registry_->runtime_tools.lock.try_write()) << "a change got in mid-list";
  EXPECT_FALSE(registry_->tool_definitions.lock.try_write());
  EXPECT_TRUE(registry_->runtime_tools.lock.try_read()) << "readers run side by side";
  gate->notify_one();
  // Waits for the list to finish, so the write attempts that follow show that neither lock
  // outlasts the call.
  auto got = pending.get();
  EXPECT_TRUE(find_definition(got, "FilterFakeGated"));
  EXPECT_TRUE(registry_->runtime_tools.lock.try_write());
  EXPECT_TRUE(registry_->tool_definitions.lock.try_write());
}

// Builds no registry in advance: the sort test needs none, and the test of the full list builds
// its own.
class ToolDefinitionOrder : public RegistryTest {};

// Only the full prefix "mcp__" moves a name to the end, so "mcp" and "mcp_" stay in the first
// group. Bytes compare as unsigned: é starts with 0xC3 and sorts after the ASCII letters, whereas
// a signed char would put it before them. Capitals come before small letters, so Zed precedes
// create_agenda_item.
TEST_F(ToolDefinitionOrder, NonMcpFirstThenByUnsignedBytesStable) {
  std::vector<llm::ToolDefinition> in;
  for (const char* name : {"mcp__b__x", "create_agenda_item", "mcp__A__y", "Read", "mcp_",
                           "\xc3\xa9t\xc3\xa9", "mcp", "AskUserQuestion", "Re", "mcp__b__x", "Zed"})
    in.push_back({name, std::to_string(in.size()), json::object()});
  auto out = sort_tool_definitions(in);
  EXPECT_EQ(names_of(out),
            (std::vector<std::string>{"AskUserQuestion", "Re", "Read", "Zed", "create_agenda_item", "mcp",
                                      "mcp_", "\xc3\xa9t\xc3\xa9", "mcp__A__y", "mcp__b__x", "mcp__b__x"}));
  // Equal names keep their order.
  EXPECT_EQ(out[9].description, "0");
  // Each description is the input position of its name. The two mcp__b__x entries went in at 0 and
  // 9 and must come out in that order.
  EXPECT_EQ(out[10].description, "9");
}

TEST_F(ToolDefinitionOrder, FilteredListOrderDoesNotDependOnMapOrder) {
  ASSERT_TRUE(run(build_tool_registry(registry_)));
  std::vector<SharedRuntimeTool> fakes;
  // The names are given out of order, so a correct result cannot come from the order of
  // registration.
  for (const char* name : {"mcp__srv__zeta", "mcp__srv__alpha", "AskUserQuestion", "mcp__a__b"})
    fakes.push_back(std::make_shared<FakeTool>(name));
  register_tools(fakes);
  auto names = names_of(run(get_schemas_filtered(registry_, registry::ToolNameFilter::all(), {}, {})));
  // Gives the position of a name in the list, or the size of the list when the name is absent.
  auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("AskUserQuestion"), at("Read"));
  EXPECT_LT(at("Read"), at("create_agenda_item"));
  std::ptrdiff_t first_mcp = at("mcp__a__b");
  // If the first mcp name sits three places from the end, the mcp tools fill the tail and no other
  // tool comes after them.
  EXPECT_EQ(first_mcp, static_cast<std::ptrdiff_t>(names.size()) - 3);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"mcp__a__b", "mcp__srv__alpha", "mcp__srv__zeta"}));
  // std::string also compares its characters as unsigned bytes, so is_sorted checks the same order
  // that the sort promises for the names before the mcp group.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end() - 3));
}

}  // namespace
}  // namespace tarvo::runtime::registry
