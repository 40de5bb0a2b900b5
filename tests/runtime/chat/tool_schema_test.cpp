/*
 * Checks how the list of tools sent with a model request is put together. build_tool_desc_ctx
 * collects the agents with short summaries, build_tool_desc_overrides turns that context and the
 * installed skills into replacement definitions, and build_visible_tool_defs filters the tool
 * registry by allow-set and work folder and applies the overrides. Fakes stand in for agents,
 * plugin tools and the skill settings, while the registry and the catalog are the real ones. Tests
 * that add a descriptor do so before building the registry and withdraw it on leaving, because
 * descriptors are shared by the whole process.
 */
#include "runtime/chat/tool_schema.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "runtime/mcp/connection.h"
#include "runtime/mcp/runtime_tool.h"
#include "runtime/registry/tool_registry.h"
#include "runtime/tools/tool_catalog.h"
#include "runtime/tools/tool_descriptor.h"
#include "runtime/tools/tool_result.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"

namespace tarvo::runtime::chat {
namespace {

namespace fs = std::filesystem;
using plugin::skill::LoadedSkill;
using plugin::skill::SkillScope;
using Names = std::vector<std::string>;

// An agent registry with fixed definitions whose Agent tool lists the context's types and reports what
// its launcher answered.
class FakeAgentRegistry final : public AgentRegistryView {
 public:
  explicit FakeAgentRegistry(std::vector<AgentDefinitionInfo> defs) : defs_(std::move(defs)) {}
  std::vector<AgentDefinitionInfo> list_agent_definitions() const override { return defs_; }
  async::Task<llm::ToolDefinition> describe_agent_tool(std::shared_ptr<const SubAgentLauncher> launcher,
                                                       ToolDescCtx context) const override {
    agent::SubagentLaunchRequest request;
    request.prompt = "x";
    agent::SubagentParentContext parent;
    // Launching through the given launcher makes its answer part of the description, so a test can
    // see that building a description cannot start an agent.
    agent::SubagentLaunchOutcome launched =
        co_await launcher->launch_foreground(std::move(request), std::move(parent));
    const auto* refused = std::get_if<agent::LaunchFailed>(&launched);
    std::string description = "Spawn sub-agent; launcher: ";
    description += refused ? refused->error : std::string("ran");
    // Prints the entries of the context and not defs_, so the text shows what was handed in,
    // including shortened summaries.
    for (const auto& agent : context.agents) description += "\n" + agent.name + ": " + agent.summary;
    llm::ToolDefinition definition;
    definition.name = "Agent";
    definition.description = std::move(description);
    // Left as a bare object on purpose for the check on parameters: a full schema in the final
    // override must have come from the catalog.
    definition.parameters = nlohmann::json::object();
    co_return definition;
  }

 private:
  std::vector<AgentDefinitionInfo> defs_;
};

// skillsConfig.json in a temporary folder.
class FileEnablementStore final : public plugin::skill::SkillEnablementStore {
 public:
  explicit FileEnablementStore(fs::path path) : path_(std::move(path)) {}
  Result<fs::path> config_path() const override { return path_; }
  // Reports success without writing; the tests prepare the file themselves through disabling().
  Status save(const std::set<std::string>&) const override { return {}; }

 private:
  fs::path path_;
};

class FakePluginTool final : public registry::PluginTool {
 public:
  explicit FakePluginTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "plugin " + name_; }
  nlohmann::json input_schema() const override { return {{"type", "object"}}; }

 private:
  std::string name_;
};

class ToolSchemas : public ::testing::Test {
 protected:
  // The runtime has to be started before run() is used, as tasks are executed on its executor.
  ToolSchemas() { runtime_.start(); }
  ~ToolSchemas() override { runtime_.stop(); }

  template <class T>
  T run(async::Task<T> task) {
    // Blocks the test thread until the task has finished and returns its result, which lets the
    // tests stay ordinary functions.
    return async::block_on(runtime_.executor(), std::move(task));
  }

  plugin::skill::SharedSkillRegistry skills_with_find_skills(SkillScope scope) {
    LoadedSkill skill;
    // Disabling works by this id and not by the name, so the tests must pass the same path to
    // disabling().
    skill.id = "/skills/find-skills";
    skill.name = "find-skills";
    skill.scope = scope;
    auto registry = std::make_shared<plugin::skill::SkillRegistry>();
    plugin::skill::replace_skills(*registry, {skill});
    return registry;
  }
  // Writes the ids into the settings file and returns a store pointing at it; "a" and "b" give
  // {"disabledSkillIds":["a","b"]}. Ids are inserted without escaping, so they must hold no quotes
  // or backslashes. Each call overwrites the same file, which means that stores made earlier point
  // at the newest content too.
  std::shared_ptr<const FileEnablementStore> disabling(const Names& ids) {
    std::string body = "{\"disabledSkillIds\":[";
    for (std::size_t i = 0; i < ids.size(); ++i) body += (i ? ",\"" : "\"") + ids[i] + "\"";
    testing::write_text_file(dir_.path() / "skillsConfig.json", body + "]}");
    return std::make_shared<FileEnablementStore>(dir_.path() / "skillsConfig.json");
  }
  // Keeps the iteration order of the overrides, so comparisons with a list also check that order.
  static Names keys(const registry::ToolDescriptionOverrides& overrides) {
    Names out;
    for (const auto& [name, definition] : overrides) out.push_back(name);
    return out;
  }
  static Names names(const std::vector<llm::ToolDefinition>& defs) {
    Names out;
    for (const auto& d : defs) out.push_back(d.name);
    return out;
  }
  static bool has(const Names& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  }

  testing::TempDir dir_;
  async::Runtime runtime_{test::checked_runtime_options()};
  // One description has outer blanks and a second sentence, the other uses Chinese punctuation, so
  // both need shortening before they are listed. The second agent also has a different kind, which
  // must survive into the context.
  std::shared_ptr<const FakeAgentRegistry> agents_ = std::make_shared<FakeAgentRegistry>(
      std::vector<AgentDefinitionInfo>{{"explorer", "  Reads files. Use it often  ", 0},
                                       {"小王", "分析数据。然后汇报", tools::kEmployeeAgentKind}});
};

TEST_F(ToolSchemas, ShortDescriptionsEndAtTheFirstSentence) {
  struct Case {
    std::string description;
    std::string expected;
  };
  // Outer blanks are trimmed, then the text ends before the first sentence stop or line break. A
  // Latin stop counts when a blank follows, so "a.b. c" gives "a.b" and "end." keeps its dot,
  // while a Chinese or full-width stop counts at once. The limit is 120 characters: 119 x's and
  // two Chinese characters keep one of the two.
  const Case cases[] = {
      {"  Reads files. Use it often  ", "Reads files"},
      {"分析数据。然后汇报", "分析数据"},
      {"Line one\nline two", "Line one"},
      {std::string(200, 'x'), std::string(120, 'x')},
      {std::string(119, 'x') + "字字", std::string(119, 'x') + "字"},  // scalars, not bytes
      {std::string(130, 'x') + "!", std::string(120, 'x')},  // a stop after the first 120 is not seen
      {"", ""},
      {" \n\t ", ""},
      {"a.b. c", "a.b"},
      {"x? y. z", "x"},
      {"Wow！Great", "Wow"},
      {"问题？是的", "问题"},
      {"end.", "end."},
  };
  for (const Case& c : cases) EXPECT_EQ(short_agent_description(c.description), c.expected) << c.description;
}

TEST_F(ToolSchemas, WithoutAnAgentRegistryThereIsNoContextAndNoOverride) {
  ToolSchemaServices services;
  // An empty list of disabled ids means that the skill is enabled, so the empty result below is
  // due to the missing agent registry alone.
  services.skill_enablement = disabling({});
  const ToolDescCtx context = run(build_tool_desc_ctx(services));
  EXPECT_TRUE(context.agents.empty());
  EXPECT_TRUE(
      run(build_tool_desc_overrides(services, context, skills_with_find_skills(SkillScope::User))).empty());
}

TEST_F(ToolSchemas, AgentOverrideListsTheContextWithTheCatalogSchema) {
  // Without a settings store and, further down, without a skill registry, the Agent override is
  // still produced on its own.
  ToolSchemaServices services{agents_, nullptr};
  const ToolDescCtx context = run(build_tool_desc_ctx(services));
  ASSERT_EQ(context.agents.size(), 2u);
  // The blanks and the second sentence are gone, so the shortening happens while the context is
  // built and not in the Agent tool.
  EXPECT_EQ(context.agents[0], (tools::ToolDescAgentEntry{"explorer", "Reads files", 0}));
  EXPECT_EQ(context.agents[1], (tools::ToolDescAgentEntry{"小王", "分析数据", tools::kEmployeeAgentKind}));

  const registry::ToolDescriptionOverrides overrides =
      run(build_tool_desc_overrides(services, context, nullptr));
  EXPECT_EQ(keys(overrides), Names{"Agent"});
  const llm::ToolDefinition& agent = overrides.at("Agent");
  // The text after "launcher: " is the refusal of the launcher that the overrides pass in. The
  // agents follow in the order of the context, one per line.
  EXPECT_EQ(agent.description,
            "Spawn sub-agent; launcher: description-only sub-agent launcher must not execute\nexplorer: "
            "Reads files\n小王: 分析数据");
  const auto catalog = tools::lookup_catalog_tool_entry("Agent");
  ASSERT_TRUE(catalog);
  // The fake returned an empty object, so this equality shows that the catalog's schema replaced
  // it.
  EXPECT_EQ(agent.parameters, catalog->input_schema);
}

TEST_F(ToolSchemas, SkillMarketToolsFollowTheFindSkillsSkill) {
  struct Case {
    const char* name;
    plugin::skill::SharedSkillRegistry skills;
    Names disabled;
    bool offered;
  };
  // A registry without skills and a null registry are separate cases below; neither offers the
  // market tools.
  auto empty = std::make_shared<plugin::skill::SkillRegistry>();
  // The disabled list has effect in the global scope but not in the workspace scope: the same id
  // is listed in both cases, and the workspace skill still brings the market tools.
  const Case cases[] = {
      {"enabled", skills_with_find_skills(SkillScope::User), {}, true},
      {"disabled in a switchable scope",
       skills_with_find_skills(SkillScope::Global),
       {"/skills/find-skills"},
       false},
      {"disabled id of a workspace skill",
       skills_with_find_skills(SkillScope::Workspace),
       {"/skills/find-skills"},
       true},
      {"not installed", empty, {}, false},
      {"no snapshot", nullptr, {}, false},
  };
  for (const Case& c : cases) {
    // The settings file is written inside the loop, since all cases share one file and each needs
    // its own content when the overrides are built.
    ToolSchemaServices services{agents_, disabling(c.disabled)};
    const registry::ToolDescriptionOverrides overrides =
        run(build_tool_desc_overrides(services, {}, c.skills));
    // Both market tools come and go together, and Agent stays in each case, even with the empty
    // context passed here.
    EXPECT_EQ(keys(overrides),
              c.offered ? (Names{"Agent", "SkillMarketInstall", "SkillMarketSearch"}) : Names{"Agent"})
        << c.name;
    if (c.offered) {
      // The market definitions are expected to match the catalog in both description and schema.
      const auto entry = tools::lookup_catalog_tool_entry("SkillMarketSearch");
      ASSERT_TRUE(entry);
      EXPECT_EQ(overrides.at("SkillMarketSearch").description, entry->description);
      EXPECT_EQ(overrides.at("SkillMarketSearch").parameters, entry->input_schema);
    }
  }
}

TEST_F(ToolSchemas, VisibleToolsFollowTheWorkFolderAndTheAllowSet) {
  auto tool_registry = std::make_shared<registry::ToolRegistry>();
  // Fills the registry with the builtin tools; the plugin tools are put in afterwards, as they
  // would be while the program runs.
  ASSERT_TRUE(run(registry::build_tool_registry(tool_registry)));
  // Tools contributed while running: an MCP tool, and a plugin that calls itself Bash.
  for (const char* name : {"mcp__srv__lookup", "Bash"}) {
    // The key and the tool's own name are the same, and the first half of the pair is a label for
    // the contributor.
    tool_registry->plugin_tools.value.emplace(
        name, std::pair{std::string("test"), std::make_shared<FakePluginTool>(name)});
  }
  ToolSchemaServices services{agents_, disabling({})};
  const ToolDescCtx context = run(build_tool_desc_ctx(services));
  const registry::ToolDescriptionOverrides overrides =
      run(build_tool_desc_overrides(services, context, skills_with_find_skills(SkillScope::User)));
  // Fixes registry, context and overrides, so the calls below differ in allow-set and work folder
  // alone. No allow-set means an unrestricted turn.
  auto visible = [&](std::optional<std::set<std::string>> allow, bool work_folder) {
    return names(
        run(build_visible_tool_defs(std::move(allow), tool_registry, context, overrides, work_folder)));
  };

  // Tools that work on files or run commands disappear without a work folder, while Agent does not
  // depend on one.
  const Names without_folder = visible(std::nullopt, false);
  for (const char* hidden : {"Read", "Glob", "Write", "Edit", "Bash", "PowerShell", "Grep"}) {
    EXPECT_FALSE(has(without_folder, hidden)) << hidden;
  }
  EXPECT_TRUE(has(without_folder, "Agent"));

  const Names with_folder = visible(std::nullopt, true);
  for (const char* shown :
       {"Read", "Glob", "Write", "Edit", "PowerShell", "Grep", "Agent", "SkillMarketSearch"}) {
    EXPECT_TRUE(has(with_folder, shown)) << shown;
  }
  // PowerShell is the shell that is offered here. Bash stays out even though a plugin registered a
  // tool under that name.
  EXPECT_FALSE(has(with_folder, "Bash"));
  EXPECT_FALSE(has(with_folder, "mcp__srv__lookup"));  // run-time tools need an allow-set
  // With plugin tools held back, each remaining name must be a builtin one.
  for (const auto& name : with_folder) {
    EXPECT_TRUE(has(tools::builtin_tool_names(), name)) << name;
  }

  // Naming the MCP tool in the allow-set brings it in, but naming Bash does not. The result comes
  // back in sorted order.
  EXPECT_EQ(visible(std::set<std::string>{"Bash", "PowerShell", "Read", "mcp__srv__lookup"}, true),
            (Names{"PowerShell", "Read", "mcp__srv__lookup"}));
  EXPECT_EQ(visible(std::set<std::string>{"Bash", "Read"}, true), Names{"Read"});
  // The allow-set can narrow the list but cannot lift the folder rule: both remaining candidates
  // need a work folder, so nothing is left.
  EXPECT_EQ(visible(std::set<std::string>{"Bash", "PowerShell", "Read"}, false), Names{});
}

// A tool added by its descriptor alone: one registration, and the request a turn sends carries it.
class ScratchProbeTool final : public tools::RuntimeTool {
 public:
  // The tool, its catalog entry, the descriptor and the cleanup all use this one constant, so they
  // cannot drift apart.
  static constexpr const char* kName = "ScratchProbe";
  std::string name() const override { return kName; }
  async::Task<tools::ToolCatalogEntryMeta> catalog_entry() const override {
    co_return tools::new_catalog_tool_entry(kName, "Probe the work folder");
  }
  async::Task<tools::ToolCallResult> call(nlohmann::json input,
                                          tools::ToolExecutionContext context) const override {
    (void)context;
    // Echoes the input as text; the test below looks at the definition and does not call the tool.
    co_return tools::tool_result_ok(kName, input.dump(), nlohmann::json::object());
  }
};

tools::ToolCatalogEntry scratch_probe_entry() {
  tools::ToolCatalogEntry entry;
  // The cast assigns the base part of the entry and leaves the derived part alone, which is why
  // the schema is set separately on the next line.
  static_cast<tools::ToolCatalogEntryMeta&>(entry) =
      tools::new_catalog_tool_entry(ScratchProbeTool::kName, "Probe the work folder");
  // The "depth" property makes this schema different from a bare object, so the comparison in the
  // test shows that it really passed through.
  entry.input_schema = {{"type", "object"}, {"properties", {{"depth", {{"type", "integer"}}}}}};
  return entry;
}

// A plain function, because the descriptor below takes its address.
std::shared_ptr<const tools::RuntimeTool> make_scratch_probe() {
  return std::make_shared<ScratchProbeTool>();
}

// Withdraws the scratch descriptor whatever the test's outcome, so no other test sees it.
struct ScratchDescriptor {
  // The descriptor is moved into the process-wide list, and the destructor removes it by name,
  // also when an ASSERT leaves the test early.
  explicit ScratchDescriptor(tools::ToolDescriptor d) { tools::add_tool_descriptor(std::move(d)); }
  ~ScratchDescriptor() { tools::remove_tool_descriptor(ScratchProbeTool::kName); }
};

TEST_F(ToolSchemas, ADescribedToolReachesTheRequestsToolDefinitions) {
  // Added before the registry is built and kept alive until the test ends. The two function
  // pointers supply the definition and the tool object.
  ScratchDescriptor added({.name = ScratchProbeTool::kName,
                           .catalog_entry = &scratch_probe_entry,
                           .scope = tools::ToolScope::Global,
                           .make_global_tool = &make_scratch_probe,
                           .needs_work_folder = true});
  auto tool_registry = std::make_shared<registry::ToolRegistry>();
  ASSERT_TRUE(run(registry::build_tool_registry(tool_registry)));
  ToolSchemaServices services{agents_, disabling({})};
  const ToolDescCtx context = run(build_tool_desc_ctx(services));
  // No skill registry is passed, so the overrides do not touch the probe and its text must come
  // from its own entry.
  const registry::ToolDescriptionOverrides overrides =
      run(build_tool_desc_overrides(services, context, nullptr));

  const auto offered = run(build_visible_tool_defs(std::nullopt, tool_registry, context, overrides, true));
  const auto probe = std::find_if(offered.begin(), offered.end(), [](const llm::ToolDefinition& d) {
    return d.name == ScratchProbeTool::kName;
  });
  // Ends the test when the probe is missing, since the iterator is dereferenced next.
  ASSERT_NE(probe, offered.end());
  EXPECT_EQ(probe->description, "Probe the work folder");
  // Calling the function again builds an equal entry, so the expected schema is not written out
  // twice.
  EXPECT_EQ(probe->parameters, scratch_probe_entry().input_schema);
  // Sorting the list once more must change nothing, which shows that the probe was placed in order
  // and not appended at the end.
  EXPECT_EQ(names(offered), names(registry::sort_tool_definitions(offered)));  // in the one order
  // Its descriptor's facts hold like a builtin one's: no work folder, no probe.
  EXPECT_FALSE(
      has(names(run(build_visible_tool_defs(std::nullopt, tool_registry, context, overrides, false))),
          ScratchProbeTool::kName));
}

// What a connected MCP server registered is offered to an unrestricted turn; a plugin that merely carries
// the prefix is not, and an allow-set still decides alone.
using McpInTurn = ToolSchemas;
TEST_F(McpInTurn, RegisteredMcpToolsAreOfferedToUnrestrictedTurns) {
  auto tool_registry = std::make_shared<registry::ToolRegistry>();
  ASSERT_TRUE(run(registry::build_tool_registry(tool_registry)));
  // This one lives among the plugin tools, so its name is all it has in common with a tool from a
  // connected server.
  tool_registry->plugin_tools.value.emplace(
      "mcp__plugin__lookup", std::pair{std::string("test"), std::make_shared<FakePluginTool>("mcp__plugin__lookup")});
  mcp::McpToolInfo info{"fx", "echo", "Echoes", {{"type", "object"}}};
  auto connection = mcp::create_mcp_connection({"fx", "sse", "x", std::nullopt}, nullptr, nullptr);
  // The tool object goes into runtime_tools and its definition into tool_definitions, both under
  // the same key. The connection is created but not opened, as listing the tool does not call it.
  tool_registry->runtime_tools.value["mcp__fx__echo"] = std::make_shared<mcp::McpRuntimeTool>(info, connection);
  tools::ToolCatalogEntry entry;
  // As with the scratch probe, the base part is assigned first and the input schema is added from
  // the server's own description.
  static_cast<tools::ToolCatalogEntryMeta&>(entry) = mcp::mcp_catalog_entry(info);
  entry.input_schema = info.input_schema;
  tool_registry->tool_definitions.value["mcp__fx__echo"] = entry;

  ToolSchemaServices services{agents_, disabling({})};
  const ToolDescCtx context = run(build_tool_desc_ctx(services));
  // Overrides are left empty and a work folder is present, so the text and schema below come
  // straight from the registered definition.
  auto visible = [&](std::optional<std::set<std::string>> allow) {
    return run(build_visible_tool_defs(std::move(allow), tool_registry, context, {}, true));
  };
  const auto offered = visible(std::nullopt);
  const auto echo = std::find_if(offered.begin(), offered.end(),
                                 [](const llm::ToolDefinition& d) { return d.name == "mcp__fx__echo"; });
  // Guards the two dereferences that follow.
  ASSERT_NE(echo, offered.end());
  EXPECT_EQ(echo->description, "Echoes");
  EXPECT_EQ(echo->parameters, info.input_schema);
  EXPECT_TRUE(has(names(offered), "Read"));
  EXPECT_FALSE(has(names(offered), "mcp__plugin__lookup"));
  // The echo tool is registered and was offered a moment ago, yet an allow-set that does not name
  // it leaves it out.
  EXPECT_EQ(names(visible(std::set<std::string>{"Read"})), Names{"Read"});
}

}  // namespace
}  // namespace tarvo::runtime::chat
