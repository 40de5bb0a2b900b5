#include "runtime/worker/runtime_tool_sets.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "common/async/task.h"
#include "runtime/agenda/agenda_store.h"
#include "runtime/permissions/store_capability_resolver.h"
#include "runtime/registry/tool_schemas.h"
#include "runtime/tools/builtin/agenda/agenda_tool.h"
#include "runtime/tools/builtin/agent/agent_service.h"
#include "runtime/tools/builtin/image/image_task_tool.h"
#include "runtime/tools/builtin/memory_tools.h"
#include "runtime/tools/builtin/network.h"
#include "runtime/tools/builtin/powershell_tool.h"
#include "runtime/tools/builtin/skill/marketplace_client.h"
#include "runtime/tools/builtin/skill/refresh_skills_tool.h"
#include "runtime/tools/builtin/skill/skill_market_install_tool.h"
#include "runtime/tools/builtin/skill/skill_market_search_tool.h"
#include "runtime/tools/builtin/skill/skill_tool.h"
#include "runtime/tools/shell/task_output_tool.h"
#include "runtime/tools/shell/task_stop_tool.h"
#include "storage/current_user_storage.h"

namespace tarvo::runtime::worker {

namespace {

constexpr std::string_view kFindSkillsName = "find-skills";

bool enablement_governs(plugin::skill::SkillScope scope) {
  return scope == plugin::skill::SkillScope::User || scope == plugin::skill::SkillScope::Tenant ||
         scope == plugin::skill::SkillScope::Global;
}

// The skill "find-skills" when the index holds it and the user has not switched it off. The caller
// holds the index's lock.
const plugin::skill::LoadedSkill* find_skills_hint(const plugin::skill::SkillIndex& index,
                                                   const std::set<std::string>& disabled) {
  std::optional<std::string> id = plugin::skill::resolve_skill_id_by_name(index, kFindSkillsName);
  if (!id) return nullptr;
  auto found = index.find(*id);
  if (found == index.end()) return nullptr;
  if (disabled.contains(found->first) && enablement_governs(found->second.scope)) return nullptr;
  return &found->second;
}

bool has_all_agent_services(const ToolBuildContext& c) {
  return c.background_tasks && c.execution_service && c.agent_service && c.invocation_service;
}

// Builds one tool through its factory (none when the factory is empty or declines) and inserts it.
void add_built(tools::ToolDispatcher& dispatcher, const ToolFactory& factory,
               const ToolBuildContext& context) {
  if (!factory) return;
  if (runtime::registry::SharedRuntimeTool tool = factory(context)) dispatcher.register_tool(std::move(tool));
}

using Factories = RequestScopedToolFactories;

bool always(const ToolBuildContext&) { return true; }

// Which factory builds each request-scoped tool (the agenda tools aside), and what the turn must have
// for it.
struct ScopedToolRecipe {
  std::string_view name;
  ToolFactory Factories::*factory;
  bool (*ready)(const ToolBuildContext&);
};
const ScopedToolRecipe kScopedToolRecipes[] = {
    {"WebSearch", &Factories::web_search, always},
    {"Agent", &Factories::agent, has_all_agent_services},
    {"WriteMemory", &Factories::write_memory, always},
    {"SearchMemory", &Factories::search_memory, always},
    {"Skill", &Factories::skill, [](const ToolBuildContext& c) { return c.skill_index != nullptr; }},
    {"TaskOutput", &Factories::task_output,
     [](const ToolBuildContext& c) { return c.invocation_service && c.background_tasks; }},
    {"TaskStop", &Factories::task_stop,
     [](const ToolBuildContext& c) { return c.background_tasks != nullptr; }},
    {"PowerShell", &Factories::powershell,
     [](const ToolBuildContext& c) { return c.background_tasks && c.execution_service; }},
    {"RefreshSkills", &Factories::refresh_skills,
     [](const ToolBuildContext& c) { return c.skill_refresher != nullptr; }},
    {"ImageTask", &Factories::image_task, always},
    {"SkillMarketSearch", &Factories::skill_market_search,
     [](const ToolBuildContext& c) {
       return find_skills_available(c.skill_index, c.user_storage) && c.cloud && c.skill_index;
     }},
    {"SkillMarketInstall", &Factories::skill_market_install,
     [](const ToolBuildContext& c) {
       return find_skills_available(c.skill_index, c.user_storage) && c.cloud && c.skill_index &&
              c.marketplace_install;
     }},
};

void add_request_scoped(tools::ToolDispatcher& dispatcher, std::string_view name, const ToolBuildContext& c,
                        const RequestScopedToolFactories& f) {
  for (const ScopedToolRecipe& recipe : kScopedToolRecipes) {
    if (recipe.name != name) continue;
    if (recipe.ready(c)) add_built(dispatcher, f.*recipe.factory, c);
    return;
  }
  // Everything left is an agenda tool.
  if (!c.agenda_text) return;
  AgendaToolKind kind = agenda_tool_kind(name);
  if (!f.agenda) return;
  // Without a signed-in user there is no agenda folder; a relative "agenda" would land in the working
  // folder.
  const std::filesystem::path user_root = context_user_root(c);
  if (user_root.empty()) return;
  auto state = std::make_shared<const AgendaToolState>(AgendaToolState{*c.agenda_text, user_root / "agenda"});
  if (runtime::registry::SharedRuntimeTool tool = f.agenda(kind, std::move(state))) dispatcher.register_tool(std::move(tool));
}

RequestScopedToolFactories make_builtin_factories() {
  RequestScopedToolFactories f;
  f.web_search = [](const ToolBuildContext& c) -> runtime::registry::SharedRuntimeTool {
    return std::make_shared<tools::builtin::WebSearchTool>(c.cloud);
  };
  f.agent = [](const ToolBuildContext& c) -> runtime::registry::SharedRuntimeTool { return tools::builtin::agent::build_agent_tool(c); };
  f.write_memory = [](const ToolBuildContext& c) -> runtime::registry::SharedRuntimeTool {
    return std::make_shared<tools::builtin::WriteMemoryTool>(context_user_root(c), c.workspace_root);
  };
  f.search_memory = [](const ToolBuildContext& c) -> runtime::registry::SharedRuntimeTool {
    return std::make_shared<tools::builtin::SearchMemoryTool>(context_user_root(c), c.workspace_root);
  };
  f.task_output = [](const ToolBuildContext& c) -> runtime::registry::SharedRuntimeTool {
    if (!c.user_root_provider || !c.background_tasks->task_store) return nullptr;
    return std::make_shared<tools::shell::TaskOutputTool>(c.user_root_provider,
                                                          c.background_tasks->task_store);
  };
  f.task_stop = [](const ToolBuildContext& c) -> runtime::registry::SharedRuntimeTool {
    if (!c.background_tasks->task_store) return nullptr;
    return std::make_shared<tools::shell::TaskStopTool>(c.background_tasks->task_store);
  };
  f.powershell = [](const ToolBuildContext& c) -> runtime::registry::SharedRuntimeTool {
    tools::shell::SharedBackgroundTaskServices services = c.background_tasks;
    if (c.task_status_sink) {
      // This turn's sink hears about the background tasks its commands start.
      auto own = std::make_shared<tools::shell::BackgroundTaskServices>(*services);
      own->status_sink = c.task_status_sink;
      services = std::move(own);
    }
    return std::make_shared<tools::builtin::PowerShellTool>(std::move(services));
  };
  f.image_task = [](const ToolBuildContext& c) -> runtime::registry::SharedRuntimeTool {
    tools::builtin::image::ImageTaskState state;
    state.workspace_path = c.workspace_root;
    state.conversation_id = c.image_text;
    state.output_target = c.image_task_record;
    state.run_id = c.optional_image_text;
    if (c.image_service) {
      state.file_store = c.image_service->file_store;
      state.file_manager = c.image_service->file_manager;
    }
    state.auth_manager = c.cloud;
    // Its own client: image transfers never share settings with another tool's.
    return std::make_shared<tools::builtin::image::ImageTaskTool>(std::move(state), net::HttpClient{});
  };
  f.skill = [](const ToolBuildContext& c) -> runtime::registry::SharedRuntimeTool {
    return std::make_shared<tools::builtin::skill::SkillTool>(c.skill_index, c.user_storage, c.skill_refresher);
  };
  f.refresh_skills = [](const ToolBuildContext& c) -> runtime::registry::SharedRuntimeTool {
    return std::make_shared<tools::builtin::skill::RefreshSkillsTool>(c.skill_refresher);
  };
  f.skill_market_search = [](const ToolBuildContext& c) -> runtime::registry::SharedRuntimeTool {
    return std::make_shared<tools::builtin::skill::SkillMarketSearchTool>(
        std::make_shared<tools::builtin::skill::CloudMarketplaceClient>(c.cloud), c.skill_index, c.user_storage);
  };
  f.skill_market_install = [](const ToolBuildContext& c) -> runtime::registry::SharedRuntimeTool {
    const MarketplaceInstallDirs& dirs = *c.marketplace_install;
    tools::builtin::skill::MarketInstallRoots roots{{dirs.user_skills_dir, plugin::skill::SkillScope::User},
                                           {dirs.global_skills_dir, plugin::skill::SkillScope::Global},
                                           dirs.tmp_dir};
    return std::make_shared<tools::builtin::skill::SkillMarketInstallTool>(
        std::move(roots), std::make_shared<tools::builtin::skill::CloudMarketplaceClient>(c.cloud), c.skill_index,
        c.user_storage);
  };
  // Each tool gets a binding and a store value of its own; the store values of one root share its lock.
  f.agenda = [](AgendaToolKind kind, std::shared_ptr<const AgendaToolState> state) -> runtime::registry::SharedRuntimeTool {
    auto store = std::make_shared<const agenda::AgendaStore>(
        agenda::agenda_store_at(state->agenda_root.parent_path()));
    auto binding = std::make_shared<const tools::builtin::agenda::AgendaToolBinding>(
        tools::builtin::agenda::AgendaToolBinding{state->agenda_text, std::move(store)});
    return tools::builtin::agenda::make_agenda_tool(AGENDA_TOOLS[static_cast<std::size_t>(kind)], std::move(binding));
  };
  return f;
}

}  // namespace

AgendaToolKind agenda_tool_kind(std::string_view name) {
  for (std::size_t i = 0; i < AGENDA_TOOLS.size(); ++i) {
    if (AGENDA_TOOLS[i] == name) return static_cast<AgendaToolKind>(i);
  }
  std::fputs("internal error: entered unreachable code: agenda tool name list out of sync\n", stderr);
  std::fflush(stderr);
  std::abort();
}

const RequestScopedToolFactories& builtin_request_scoped_tool_factories() {
  static const RequestScopedToolFactories factories = make_builtin_factories();
  return factories;
}

std::filesystem::path context_user_root(const ToolBuildContext& context) {
  if (!context.user_root_provider) return {};
  std::optional<storage::UserPaths> paths = context.user_root_provider->paths();
  return paths ? paths->user_root : std::filesystem::path{};
}

bool find_skills_available(const plugin::skill::SharedSkillRegistry& skill_index,
                           const std::shared_ptr<const plugin::skill::SkillEnablementStore>& user_storage) {
  if (!skill_index) return false;
  // The index's lock is held while the disabled set is read from disk, so the set matches the index.
  std::lock_guard lock(skill_index->mutex);
  std::set<std::string> disabled;
  if (user_storage) disabled = plugin::skill::load_disabled_skill_ids(*user_storage, skill_index->index);
  return find_skills_hint(skill_index->index, disabled) != nullptr;
}

async::Task<std::shared_ptr<tools::ToolDispatcher>> build_runtime_tools(
    ToolBuildContext context, runtime::registry::SharedToolRegistry registry, RequestScopedToolFactories factories) {
  // The context's own store first (the conversation's, which its permission answers write to), then the
  // registry's (the account's latest runtime), else the store-less check.
  runtime::registry::SharedCapabilityPolicy policy;
  if (context.permission_store) {
    policy = std::make_shared<permissions::StoreCapabilityResolver>(context.permission_store);
  } else {
    auto read = co_await registry->capability_policy.lock.read();
    policy = registry->capability_policy.value;
  }
  if (!policy) policy = std::make_shared<tools::StorelessCapabilityResolver>();
  auto dispatcher = std::make_shared<tools::ToolDispatcher>(std::move(policy), context.tool_observer);

  auto runtime_read = co_await registry->runtime_tools.lock.read();
  const runtime::registry::RuntimeToolMap& runtime_tools = registry->runtime_tools.value;
  for (const auto& [registered, tool] : runtime_tools) {
    (void)registered;
    dispatcher->register_tool(tool);
  }
  for (const std::string& name : runtime::registry::request_scoped_tools()) {
    if (runtime::registry::has_runtime_tool(runtime_tools, name)) continue;
    add_request_scoped(*dispatcher, name, context, factories);
  }
  co_return dispatcher;
}

async::Task<std::shared_ptr<tools::ToolDispatcher>> build_runtime_tools(ToolBuildContext context,
                                                                        runtime::registry::SharedToolRegistry registry) {
  co_return co_await build_runtime_tools(std::move(context), std::move(registry),
                                         builtin_request_scoped_tool_factories());
}

async::Task<std::vector<llm::ToolDefinition>> worker_tool_schemas(runtime::registry::SharedToolRegistry registry) {
  auto runtime_read = co_await registry->runtime_tools.lock.read();
  auto definitions_read = co_await registry->tool_definitions.lock.read();
  auto plugins_read = co_await registry->plugin_tools.lock.read();
  const runtime::registry::RuntimeToolMap& runtime_tools = registry->runtime_tools.value;
  const runtime::registry::ToolDefinitionMap& definitions = registry->tool_definitions.value;

  std::vector<llm::ToolDefinition> out;
  for (const auto& [registered, tool] : runtime_tools) {
    (void)tool;
    if (auto found = definitions.find(registered); found != definitions.end()) {
      out.push_back({found->second.name, found->second.description, found->second.input_schema});
    } else if (auto entry = tools::lookup_catalog_tool_entry(registered)) {
      out.push_back({std::move(entry->name), std::move(entry->description), std::move(entry->input_schema)});
    }
  }
  for (const std::string& name : runtime::registry::request_scoped_tools()) {
    if (runtime::registry::has_runtime_tool(runtime_tools, name) || runtime::registry::requires_description_override(name)) continue;
    if (auto entry = tools::lookup_catalog_tool_entry(name)) {
      out.push_back({std::move(entry->name), std::move(entry->description), std::move(entry->input_schema)});
    }
  }
  for (const auto& [key, plugin] : registry->plugin_tools.value) {
    (void)key;
    std::string name = plugin.second->name();
    if (runtime::registry::is_runtime_tool_name(runtime_tools, name)) continue;
    out.push_back({std::move(name), plugin.second->description(), plugin.second->input_schema()});
  }
  co_return runtime::registry::sort_tool_definitions(std::move(out));
}

}  // namespace tarvo::runtime::worker
