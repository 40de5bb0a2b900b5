/*
 * Builds the tool set of one request with build_runtime_tools and checks which tools it holds for
 * a given ToolBuildContext. Most tests pass the Recorder's maker, which puts a named fake in place
 * of each request-scoped tool, so presence can be tested without real services; the others leave
 * the maker out and get the tools that the descriptors' own factories make. The fixture fills one
 * registry and activates one user before each test, and a test then adds to a bare context just
 * the services it is about. The last part adds a descriptor to the list by hand, and checks the
 * schemas that a worker offers from the same registry.
 */
#include "runtime/worker/runtime_tool_sets.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_manager.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "plugin/skill/loader.h"
#include "plugin/skill/registry.h"
#include "plugin/skill/skill_tree.h"
#include "runtime/permissions/permission_store.h"
#include "runtime/registry/registry_fixture.h"
#include "runtime/registry/tool_schemas.h"
#include "runtime/tools/builtin/agenda/agenda_tool.h"
#include "runtime/tools/builtin/image/image_task_tool.h"
#include "runtime/tools/builtin/memory_tools.h"
#include "runtime/tools/builtin/network.h"
#include "runtime/tools/builtin/powershell_tool.h"
#include "runtime/tools/builtin/skill/skill_market_search_tool.h"
#include "runtime/tools/shell/task_stop_tool.h"
#include "runtime/tools/tool_definitions.h"
#include "storage/current_user_storage.h"
#include "storage/global_config_store.h"
#include "storage/skill_enablement_store.h"
#include "support/checked_runtime.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "llm/gateway_auth.h"

namespace tarvo::runtime::registry {
namespace {

namespace fs = std::filesystem;
using testing::FakeTool;
using testing::names_of;

// Overrides nothing, because the tests use it as a non-null pointer: setting it in a context is
// what meets a tool's requirement, and no test calls through it.
struct FakeExecution final : tools::ExecutionService {};
struct FakeAgentService final : tools::AgentService {};
struct FakeRefresher final : tools::builtin::skill::SkillRegistryRefresher {
  Status refresh() override { return {}; }
};

// Stands in for every descriptor's factory: records what it was asked to build and builds a fake under
// the tool's name.
struct Recorder {
  // Guards built while tools are being made. The tests read built without the lock, which holds
  // only because they do so after the blocking build has returned.
  std::mutex mutex;
  std::vector<std::string> built;

  // The returned callable captures this, so the Recorder must outlive every use of it. It ignores
  // the build context, so a fake shows that a tool was asked for, but not what the real factory
  // would have read.
  runtime::worker::RequestToolMaker maker() {
    return [this](const tools::ToolDescriptor& d, const tools::ToolBuildContext&) -> SharedRuntimeTool {
      std::lock_guard lock(mutex);
      built.push_back(d.name);
      return std::make_shared<FakeTool>(d.name);
    };
  }
};

// The request-scoped names the dispatcher holds, in list order.
std::vector<std::string> request_scoped_in(const tools::ToolDispatcher& dispatcher) {
  std::vector<std::string> out;
  // Walking the list instead of the dispatcher fixes the order of the result and leaves out tools
  // that come from the registry under other names.
  for (const std::string& name : request_scoped_tools())
    if (dispatcher.find_tool(name)) out.emplace_back(name);
  return out;
}

// Merges two name lists into the order of request_scoped_tools(), so a case may write its expected
// names in whatever order reads best and still compare equal to request_scoped_in(). A name given
// twice comes out once. A name that the list does not hold is dropped silently, so a misspelt
// expectation shows up as a missing tool, not as an error here.
std::vector<std::string> plus(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  std::vector<std::string> ordered;
  for (const std::string& name : request_scoped_tools())
    if (std::find(base.begin(), base.end(), name) != base.end()) ordered.emplace_back(name);
  return ordered;
}

class RuntimeToolSets : public tarvo::testing::FreshHomeTest {
 protected:
  // The order matters: block_on needs a running executor, and user_root() and config_path() are
  // dereferenced by the tests, so a user has to be active before a test body starts.
  void SetUp() override {
    runtime_.start();
    ASSERT_TRUE(block_on(build_tool_registry(registry_)));
    ASSERT_TRUE(user_storage_->activate(7, 8));
  }
  void TearDown() override { runtime_.stop(); }

  // Hides the free function of the same name inside the fixture, which is why the call below is
  // qualified. It works only between SetUp and TearDown, while the runtime runs.
  template <class T>
  T block_on(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }
  // Takes the context by value and moves it on. A test that wants to compare one of the context's
  // pointers afterwards has to copy that pointer first.
  std::shared_ptr<tools::ToolDispatcher> build(tools::ToolBuildContext context) {
    return block_on(runtime::worker::build_runtime_tools(std::move(context), registry_, recorder_.maker()));
  }
  // Sets the workspace and the user root and leaves the optional services unset, so whatever a
  // test sees beyond the basic tools comes from the fields it fills in itself.
  tools::ToolBuildContext base_context() {
    tools::ToolBuildContext c;
    c.workspace_root = root() / "workspace";
    c.user_root_provider = user_storage_;
    return c;
  }
  fs::path user_root() const { return user_storage_->paths()->user_root; }
  // A real cloud login manager; nothing is called through it here.
  std::shared_ptr<auth::AuthManager> cloud() {
    auto store = std::make_shared<storage::GlobalConfigStore>(
        storage::GlobalConfigStore::open(tarvo_home() / "global"));
    return auth::AuthManager::create(std::move(store), nullptr, tarvo_home(), "test");
  }

  // A skill index over a real folder tree: "pdf" always, "find-skills" when asked.
  plugin::skill::SharedSkillRegistry skill_index(bool with_find_skills) {
    // Each variant has its own folder because one test scans both within the same home. With a
    // shared folder, a find-skills made for one case would still be found by a later case that
    // wants it absent.
    fs::path skills = root() / (with_find_skills ? "skills-with" : "skills-without");
    plugin::skill::testing::make_skill(skills / "pdf");
    if (with_find_skills) plugin::skill::testing::make_skill(skills / "find-skills");
    auto scanned = plugin::skill::scan_skill_dir({{skills, plugin::skill::SkillScope::User}});
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot stand in a
    // function that returns one. The loop below still dereferences the result.
    EXPECT_TRUE(scanned);
    auto registry = std::make_shared<plugin::skill::SkillRegistry>();
    std::vector<plugin::skill::LoadedSkill> list;
    for (auto& [id, skill] : *scanned) list.push_back(skill);
    plugin::skill::replace_skills(*registry, std::move(list));
    return registry;
  }
  // The user's real skillsConfig.json with the given skill switched off.
  void disable(const plugin::skill::SharedSkillRegistry& index, const std::string& name) {
    // The file lists ids, not names, so the name is resolved first. The optional is dereferenced
    // unchecked: the skill must be in the index, so an index made without find-skills cannot be
    // used to disable it.
    std::string id;
    {
      // The lock covers the lookup alone and is released before the file is written.
      std::lock_guard lock(index->mutex);
      id = *plugin::skill::resolve_skill_id_by_name(index->index, name);
    }
    // Rewrites the whole file, so a second call replaces the first one's id instead of adding to
    // it. Disabling pdf and then find-skills leaves only find-skills switched off.
    tarvo::testing::write_text_file(*enablement_->config_path(), "{\"disabledSkillIds\":[\"" + id + "\"]}");
  }

  // Declared first and so destroyed last, after the registry and the storage objects that were
  // used on its executor.
  async::Runtime runtime_{tarvo::test::checked_runtime_options()};
  SharedToolRegistry registry_ = std::make_shared<ToolRegistry>();
  std::shared_ptr<storage::CurrentUserStorage> user_storage_ =
      std::make_shared<storage::CurrentUserStorage>(std::make_shared<const fs::path>(tarvo_home()));
  // Built from *user_storage_, so it has to stay declared after that member; members are
  // initialised in declaration order.
  std::shared_ptr<const plugin::skill::SkillEnablementStore> enablement_ =
      std::make_shared<storage::UserSkillEnablementStore>(*user_storage_);
  Recorder recorder_;
};

// Runs one table of contexts through the recording maker and compares the complete list of
// request-scoped tools, so a tool that turns up without its services fails a case just as a
// missing one does.
TEST_F(RuntimeToolSets, EachToolAppearsExactlyWhenItsServicesArePresent) {
  auto background = std::make_shared<tools::shell::BackgroundTaskServices>();
  background->task_store = std::make_shared<agent::AsyncTaskStore>();
  auto execution = std::make_shared<FakeExecution>();
  auto agents = std::make_shared<FakeAgentService>();
  auto invocations = std::make_shared<agent::InMemoryAgentInvocationStore>();
  // Some cases expect this list directly, without plus(), so its names must stand in the same
  // order as in request_scoped_tools().
  const std::vector<std::string> always{"WebSearch", "WriteMemory", "SearchMemory", "ImageTask"};
  const std::vector<std::string> agenda(tools::builtin::agenda::AGENDA_TOOLS.begin(),
                                        tools::builtin::agenda::AGENDA_TOOLS.end());

  // Each fill works on a fresh base_context(), so no case inherits a service from the one before.
  // The lambdas capture the services above by reference, and these live until the loop is done.
  struct Case {
    const char* label;
    std::function<void(tools::ToolBuildContext&)> fill;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"nothing", [](tools::ToolBuildContext&) {}, always},
      {"background tasks only", [&](tools::ToolBuildContext& c) { c.background_tasks = background; },
       plus(always, {"TaskStop"})},
      {"background and execution",
       [&](tools::ToolBuildContext& c) {
         c.background_tasks = background;
         c.execution_service = execution;
       },
       plus(always, {"TaskStop", "PowerShell"})},
      {"background and invocations",
       [&](tools::ToolBuildContext& c) {
         c.background_tasks = background;
         c.invocation_service = invocations;
       },
       plus(always, {"TaskStop", "TaskOutput"})},
      {"agent services without background tasks",
       [&](tools::ToolBuildContext& c) {
         // Everything but background_tasks is set, and nothing is added. PowerShell and TaskOutput
         // do appear in the two cases above, where one of these same services is joined by
         // background_tasks, so the background services are a requirement of their own.
         c.execution_service = execution;
         c.agent_service = agents;
         c.invocation_service = invocations;
       },
       always},
      {"all four agent services",
       [&](tools::ToolBuildContext& c) {
         // The one case that expects Agent. The smaller combinations above give PowerShell or
         // TaskOutput but no Agent.
         c.background_tasks = background;
         c.execution_service = execution;
         c.agent_service = agents;
         c.invocation_service = invocations;
       },
       plus(always, {"Agent", "TaskOutput", "TaskStop", "PowerShell"})},
      {"agenda text", [](tools::ToolBuildContext& c) { c.agenda_text = "emp-7"; }, plus(always, agenda)},
      {"skill index without find-skills",
       [&](tools::ToolBuildContext& c) {
         // The cloud is set on purpose. The marketplace test shows that a cloud with find-skills
         // is enough for SkillMarketSearch, so its absence here comes from the missing find-skills
         // and not from a missing login.
         c.skill_index = skill_index(false);
         c.cloud = llm::auth_session_keys(cloud());
       },
       plus(always, {"Skill"})},
      {"refresher",
       [&](tools::ToolBuildContext& c) { c.skill_refresher = std::make_shared<FakeRefresher>(); },
       plus(always, {"RefreshSkills"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tools::ToolBuildContext context = base_context();
    c.fill(context);
    auto dispatcher = build(std::move(context));
    // Compares order as well as content, since both sides are in list order.
    EXPECT_EQ(request_scoped_in(*dispatcher), c.expected);
    // Every registry tool is in every set.
    for (const auto& [name, tool] : registry_->runtime_tools.value)
      EXPECT_EQ(dispatcher->find_tool(name), tool);
  }
}

// Varies the state of find-skills, the user storage, the cloud and the install folders, and checks
// the two marketplace tools against them. Skill must be there in every case, because the index is
// always set.
TEST_F(RuntimeToolSets, MarketplaceToolsFollowFindSkillsAndTheirServices) {
  std::shared_ptr<auth::AuthManager> login = cloud();
  const tools::MarketplaceInstallDirs dirs{root() / "u-skills", root() / "g-skills", root() / "tmp"};
  // Absent means the index lacks the skill; Disabled means that the index has it and the user's
  // file names its id. The difference matters to disable(), which can only resolve a skill that is
  // in the index.
  enum class FindSkills { Absent, Disabled, Enabled };
  struct Case {
    const char* label;
    FindSkills find_skills;
    bool with_storage, with_cloud, with_dirs;
    std::vector<std::string> expected;
  };
  // The row without user storage is the least obvious. The file does switch find-skills off, but
  // the context has no store to read it through, so the skill counts as enabled and both tools
  // appear. The last two rows drop one service each: without install folders only the search
  // remains, and without the cloud neither tool does.
  const Case cases[] = {
      {"absent", FindSkills::Absent, true, true, true, {}},
      {"disabled for the user", FindSkills::Disabled, true, true, true, {}},
      {"enabled", FindSkills::Enabled, true, true, true, {"SkillMarketSearch", "SkillMarketInstall"}},
      {"disabled on file but no user storage",
       FindSkills::Disabled,
       false,
       true,
       true,
       {"SkillMarketSearch", "SkillMarketInstall"}},
      {"enabled without install folders", FindSkills::Enabled, true, true, false, {"SkillMarketSearch"}},
      {"enabled without cloud", FindSkills::Enabled, true, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The file outlives a case, so it is reset each time; otherwise the id switched off by one row
    // could still be on file for the next. This has to come before disable(), whose content it
    // would overwrite.
    tarvo::testing::write_text_file(*enablement_->config_path(), "{\"disabledSkillIds\":[]}");
    auto index = skill_index(c.find_skills != FindSkills::Absent);
    if (c.find_skills == FindSkills::Disabled) disable(index, "find-skills");
    tools::ToolBuildContext context = base_context();
    context.skill_index = index;
    if (c.with_storage) context.user_storage = enablement_;
    if (c.with_cloud) context.cloud = llm::auth_session_keys(login);
    if (c.with_dirs) context.marketplace_install = dirs;
    auto dispatcher = build(std::move(context));
    std::vector<std::string> market;
    for (const char* name : {"SkillMarketSearch", "SkillMarketInstall"})
      if (dispatcher->find_tool(name)) market.emplace_back(name);
    EXPECT_EQ(market, c.expected);
    EXPECT_TRUE(dispatcher->find_tool("Skill")) << "Skill does not depend on find-skills";
    // Asks the predicate directly with the same index and store. It looks at neither cloud nor
    // folders, so in the row without a cloud it is true although no marketplace tool was built.
    EXPECT_EQ(
        tools::builtin::skill::find_skills_available(index, c.with_storage ? enablement_ : nullptr),
        c.find_skills == FindSkills::Enabled || (c.find_skills == FindSkills::Disabled && !c.with_storage));
  }
  // With no index at all the answer is false, even when a store is given.
  EXPECT_FALSE(tools::builtin::skill::find_skills_available(nullptr, enablement_));
}

// The same store object is asked twice and must give a new answer after the file has changed, so
// an answer kept from the first read would fail the second check.
TEST_F(RuntimeToolSets, DisablingAnotherSkillLeavesFindSkillsAvailable) {
  auto index = skill_index(true);
  disable(index, "pdf");
  EXPECT_TRUE(tools::builtin::skill::find_skills_available(index, enablement_));
  disable(index, "find-skills");
  EXPECT_FALSE(tools::builtin::skill::find_skills_available(index, enablement_));
}

TEST_F(RuntimeToolSets, AgendaToolsEachGetTheirOwnStateOnTheUsersAgendaFolder) {
  tools::ToolBuildContext context = base_context();
  context.agenda_text = "emp-42";
  // No maker is passed, so the real factories run and the cast to AgendaTool below can succeed.
  auto dispatcher = block_on(runtime::worker::build_runtime_tools(std::move(context), registry_));
  // Collects the addresses of the bindings, so two tools sharing one binding would leave the set
  // too small. The dispatcher keeps the tools alive, which keeps the addresses distinct until the
  // count is taken.
  std::set<const tools::builtin::agenda::AgendaToolBinding*> bindings;
  for (std::string_view name : tools::builtin::agenda::AGENDA_TOOLS) {
    SCOPED_TRACE(name);
    auto tool =
        std::dynamic_pointer_cast<const tools::builtin::agenda::AgendaTool>(dispatcher->find_tool(name));
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->name(), name);
    EXPECT_EQ(tool->binding().employee_id, "emp-42");
    // The agenda lies under the user's root and not under the workspace, although the context
    // carries both.
    EXPECT_EQ(tool->binding().store->root(), user_root() / "agenda");
    bindings.insert(&tool->binding());
  }
  EXPECT_EQ(bindings.size(), 6u);
}

TEST_F(RuntimeToolSets, AgendaNameOutsideTheSixEndsTheProcess) {
  // The fixture's runtime has threads running, and a plain fork copies only the calling thread.
  // The threadsafe style starts the test binary anew for the statement that should die.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A known name maps normally, which shows that the death below is caused by the unknown name
  // alone.
  EXPECT_EQ(tools::builtin::agenda::agenda_tool_kind("skip_occurrence"),
            tools::builtin::agenda::AgendaToolKind::SkipOccurrence);
  EXPECT_DEATH((void)tools::builtin::agenda::agenda_tool_kind("delete_agenda_item"),
               "internal error: entered unreachable code: agenda tool name list out of sync");
}

TEST_F(RuntimeToolSets, RegistryToolUnderARequestScopedNameIsUsedAsIs) {
  auto own = std::make_shared<FakeTool>("WebSearch", "the registry's");
  // Registered before the tool set is built, so the registry already holds the name when the
  // request-scoped tools are considered.
  block_on(register_runtime_tool(registry_, own));
  auto dispatcher = build(base_context());
  EXPECT_EQ(dispatcher->find_tool("WebSearch"), own);
  // Finding the registry's object is not enough: the maker must not have been asked for a second
  // WebSearch that was then thrown away.
  EXPECT_EQ(std::count(recorder_.built.begin(), recorder_.built.end(), "WebSearch"), 0);
}

TEST_F(RuntimeToolSets, PolicyAndObserverComeFromRegistryAndContext) {
  // Its callbacks do nothing, as the test only checks that the very same pointer comes out of the
  // dispatcher.
  struct Observer final : tools::ToolExecutionObserver {
    void tool_execution_started(tools::ToolExecutionStarted) override {}
    void tool_execution_finished(tools::ToolExecutionFinished) override {}
  };
  auto plain = build(base_context());
  // With no policy set by the test there is still a resolver, while the observer stays null unless
  // the context brings one.
  EXPECT_TRUE(plain->capability_resolver());
  EXPECT_FALSE(plain->execution_observer());

  auto policy = std::make_shared<tools::StorelessCapabilityResolver>();
  registry_->capability_policy.value = policy;
  tools::ToolBuildContext context = base_context();
  context.tool_observer = std::make_shared<Observer>();
  // Copied before the context is moved into build(), as the comparison below needs the pointer.
  auto observer = context.tool_observer;
  auto configured = build(std::move(context));
  EXPECT_EQ(configured->capability_resolver(), policy);
  EXPECT_EQ(configured->execution_observer(), observer);

  // A context with the account's permission store checks against it: an MCP tool is asked about, and a
  // remembered approval lets it pass.
  tools::ToolBuildContext with_store = base_context();
  auto store = std::make_shared<permissions::PermissionStore>(std::nullopt, std::nullopt);
  with_store.permission_store = store;
  auto backed = build(std::move(with_store));
  // The registry's policy is still set at this point, so a different resolver shows that the
  // context's permission store takes precedence over it.
  ASSERT_NE(backed->capability_resolver(), policy);
  // The entry is made by hand and never registered, because the resolver is given the entry itself
  // and needs no tool behind it.
  tools::ToolCatalogEntryMeta mcp_entry = tools::catalog_entry_with_capability(
      tools::new_catalog_tool_entry("mcp__srv__echo", "Echoes"), tools::kMcpCapability);
  tools::ToolExecutionContext call;
  auto first = backed->capability_resolver()->resolve_capabilities(mcp_entry, nlohmann::json::object(), call);
  // Fatal, because std::get on the next line throws if the variant holds something else.
  ASSERT_TRUE(std::holds_alternative<tools::PermissionAsk>(first));
  EXPECT_EQ(std::get<tools::PermissionAsk>(first).message,
            "Tool 'mcp__srv__echo' is an MCP tool and will call an external server. Do you want to allow it?");
  // Goes into the store that the resolver already uses, so the second call sees the rule without a
  // new dispatcher. The rule names both the tool and the mcp scope.
  store->add_rule(permissions::RuleSource::Session,
                  {"mcp__srv__echo", {permissions::PermissionScopeKind::Scope, "mcp"},
                   permissions::PermissionDecision::Allow, permissions::RuleSource::Session});
  auto later = backed->capability_resolver()->resolve_capabilities(mcp_entry, nlohmann::json::object(), call);
  EXPECT_TRUE(std::holds_alternative<tools::PermissionAllow>(later));
}

// Runs the real factories and checks the concrete types, which the recording maker cannot show
// because it always builds a FakeTool.
TEST_F(RuntimeToolSets, BuiltinFactoriesMakeTheToolsThisBuildHas) {
  auto background = std::make_shared<tools::shell::BackgroundTaskServices>();
  background->task_store = std::make_shared<agent::AsyncTaskStore>();
  tools::ToolBuildContext context = base_context();
  context.background_tasks = background;
  context.execution_service = std::make_shared<FakeExecution>();
  context.invocation_service = std::make_shared<agent::InMemoryAgentInvocationStore>();
  context.agenda_text = "emp-1";
  // These three fields end up in the image tool's state, checked below: image_text as
  // conversation_id, optional_image_text as run_id and image_task_record as output_target.
  context.image_text = "conv-1";
  context.optional_image_text = "run-1";
  context.image_task_record = tools::StorageTarget{"workspace", root() / "out", "Out"};
  auto dispatcher = block_on(runtime::worker::build_runtime_tools(std::move(context), registry_));
  EXPECT_TRUE(std::dynamic_pointer_cast<const tools::builtin::WebSearchTool>(dispatcher->find_tool("WebSearch")));
  EXPECT_TRUE(
      std::dynamic_pointer_cast<const tools::builtin::WriteMemoryTool>(dispatcher->find_tool("WriteMemory")));
  EXPECT_TRUE(std::dynamic_pointer_cast<const tools::builtin::SearchMemoryTool>(
      dispatcher->find_tool("SearchMemory")));
  EXPECT_TRUE(std::dynamic_pointer_cast<const tools::shell::TaskStopTool>(dispatcher->find_tool("TaskStop")));
  EXPECT_TRUE(dispatcher->find_tool("TaskOutput"));
  EXPECT_TRUE(
      std::dynamic_pointer_cast<const tools::builtin::PowerShellTool>(dispatcher->find_tool("PowerShell")));
  auto image = std::dynamic_pointer_cast<const tools::builtin::image::ImageTaskTool>(dispatcher->find_tool("ImageTask"));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->state().workspace_path, root() / "workspace");
  EXPECT_EQ(image->state().conversation_id, "conv-1");
  EXPECT_EQ(image->state().run_id, std::optional<std::string>("run-1"));
  EXPECT_EQ(image->state().output_target, (tools::StorageTarget{"workspace", root() / "out", "Out"}));
  for (std::string_view name : tools::builtin::agenda::AGENDA_TOOLS)
    EXPECT_TRUE(dispatcher->find_tool(name)) << name;
  // background_tasks, execution_service and invocation_service are all set; with agent_service
  // missing, Agent must still stay out.
  EXPECT_FALSE(dispatcher->find_tool("Agent"));
}

// A request-scoped tool of the test build only, made the way runtime/tools/README.md says a tool is made:
// its entry and its descriptor `scratch_scoped_probe_tool_descriptor()`, named by one line of a list that
// the builtin list's own macros expand. The builtin list is a production header's, so the test build adds
// its line's descriptor through add_tool_descriptor. Its requirement (a run id) and factory are all the
// turn's tool set is told of it.
constexpr std::string_view kScratchScoped = "ScratchScopedProbe";

tools::ToolCatalogEntry scratch_scoped_entry() {
  tools::ToolCatalogEntry entry;
  // The helper yields only the meta part, which is a base of ToolCatalogEntry. Assigning through
  // the base reference fills that part and leaves the entry's other fields at their defaults.
  static_cast<tools::ToolCatalogEntryMeta&>(entry) =
      tools::new_catalog_tool_entry(std::string(kScratchScoped), "Probes one run");
  return entry;
}

bool scratch_scoped_ready(const tools::ToolBuildContext& c) { return c.optional_image_text.has_value(); }

// Dereferences the optional unchecked and so relies on scratch_scoped_ready having been true for
// the same context. The value goes into the description to let a test see that the factory got the
// turn's context: "run-9" gives "built for run-9".
SharedRuntimeTool make_scratch_scoped(std::string_view name, const tools::ToolBuildContext& c) {
  return std::make_shared<FakeTool>(std::string(name), "built for " + *c.optional_image_text);
}

}  // namespace
}  // namespace tarvo::runtime::registry

// The test build's list of tools: one line, whose descriptor's declaration and place in a braced list come
// from the builtin list's macros (tool_definitions.h).
#define TARVO_TEST_TOOLS(X) X(scratch_scoped_probe)

namespace tarvo::runtime::tools {

// Declares the descriptor function defined just below. It must be expanded inside this namespace
// for the declaration and the definition to name the same function.
TARVO_TEST_TOOLS(TARVO_BUILTIN_TOOL_DECLARATION)

ToolDescriptor scratch_scoped_probe_tool_descriptor() {
  // The helpers sit in an unnamed namespace, so they can be named here only because this is the
  // same translation unit.
  return request_scoped_descriptor(std::string(registry::kScratchScoped), &registry::scratch_scoped_entry, -1,
                                   &registry::scratch_scoped_ready, &registry::make_scratch_scoped);
}

// The list's descriptors, as builtin_tool_descriptors() gives the builtin ones.
std::vector<ToolDescriptor> test_build_tool_descriptors() {
  return {TARVO_TEST_TOOLS(TARVO_BUILTIN_TOOL_DESCRIPTOR)};
}

}  // namespace tarvo::runtime::tools

namespace tarvo::runtime::registry {
namespace {

// Withdraws the scratch descriptor whatever the test's outcome.
struct ScratchScopedDescriptor {
  ScratchScopedDescriptor() {
    for (auto& d : tools::test_build_tool_descriptors()) tools::add_tool_descriptor(std::move(d));
  }
  // Removes by name, so it undoes the constructor even when a fatal assertion returns from the
  // test early. Without it the probe would stay in the list for later tests of the process.
  ~ScratchScopedDescriptor() { tools::remove_tool_descriptor(kScratchScoped); }
};

TEST_F(RuntimeToolSets, ARequestScopedToolComesInByItsDescriptorAlone) {
  // The first local, hence destroyed last: the descriptor stays in the list as long as the
  // dispatchers below exist. It is added after SetUp has built the registry, so the tool has to
  // come in without the registry being built again.
  ScratchScopedDescriptor added;
  tools::ToolBuildContext without = base_context();
  auto plain = block_on(runtime::worker::build_runtime_tools(std::move(without), registry_));
  EXPECT_FALSE(plain->find_tool(kScratchScoped)) << "its requirement is not met";

  tools::ToolBuildContext with = base_context();
  with.optional_image_text = "run-9";
  auto dispatcher = block_on(runtime::worker::build_runtime_tools(std::move(with), registry_));
  auto tool = std::dynamic_pointer_cast<const FakeTool>(dispatcher->find_tool(kScratchScoped));
  ASSERT_TRUE(tool);
  EXPECT_EQ(block_on(tool->catalog_entry()).description, "built for run-9");
  // Unplaced, it comes last among the request-scoped tools, after the builtin ones this turn has.
  const std::vector<std::string> scoped = request_scoped_in(*dispatcher);
  ASSERT_FALSE(scoped.empty());
  // Reading back() is valid only after the fatal check that the list is not empty.
  EXPECT_EQ(scoped.back(), kScratchScoped);
  EXPECT_TRUE(dispatcher->find_tool("WebSearch"));
  // A worker offers its catalog entry like a builtin one's.
  auto names = names_of(block_on(runtime::worker::worker_tool_schemas(registry_)));
  EXPECT_EQ(std::count(names.begin(), names.end(), kScratchScoped), 1);

  // A stand-in maker is asked for it too, under the same requirement.
  tools::ToolBuildContext again = base_context();
  again.optional_image_text = "run-10";
  auto stood_in = build(std::move(again));
  EXPECT_TRUE(stood_in->find_tool(kScratchScoped));
  // Exactly one, because the two earlier builds in this test passed no maker and left the recorder
  // untouched.
  EXPECT_EQ(std::count(recorder_.built.begin(), recorder_.built.end(), kScratchScoped), 1);
}

// Worker schemas over the same registry as the request schemas.
class WorkerToolSchemas : public testing::RegistryTest {
 protected:
  // The base's SetUp goes first, as run() and the registry used on the next line belong to the
  // base fixture.
  void SetUp() override {
    RegistryTest::SetUp();
    ASSERT_TRUE(run(build_tool_registry(registry_)));
  }
};

TEST_F(WorkerToolSchemas, CatalogOnlyNoMarketplaceNoDescriptionsNoLogs) {
  auto global = std::make_shared<FakeTool>("WorkerFakeGlobal", "asked only per request");
  auto mcp = std::make_shared<FakeTool>("mcp__w__tool");
  register_tools({global, mcp});
  registry_->plugin_tools.value.emplace(
      "p", std::make_pair(std::string(), std::make_shared<testing::FakePluginTool>("WorkerPlugin")));
  // The counter is read and the log cleared after registration, so only what worker_tool_schemas
  // itself does is measured.
  const int asked_before = global->descriptions_asked();
  log_.clear();

  auto worker = run(runtime::worker::worker_tool_schemas(registry_));
  auto names = names_of(worker);
  EXPECT_EQ(global->descriptions_asked(), asked_before);
  EXPECT_TRUE(log_.records().empty());
  EXPECT_EQ(std::count(names.begin(), names.end(), "SkillMarketSearch"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "SkillMarketInstall"), 0);
  for (const char* offered :
       {"Agent", "PowerShell", "TaskStop", "create_agenda_item", "WorkerFakeGlobal", "WorkerPlugin"})
    EXPECT_EQ(std::count(names.begin(), names.end(), offered), 1) << offered;
  // The MCP tool was registered before the plugin tool was added, yet it must come last, so the
  // place does not follow from the order of registration.
  EXPECT_EQ(names.back(), "mcp__w__tool");

  // The same order as a request's list without overrides.
  auto request = names_of(run(get_schemas_filtered(registry_, ToolNameFilter::all(), {}, {})));
  // Compares the whole sequence, so a tool missing from one of the lists fails here as much as a
  // different order.
  EXPECT_EQ(names, request);
}

}  // namespace
}  // namespace tarvo::runtime::registry

#undef TARVO_TEST_TOOLS
