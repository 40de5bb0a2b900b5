#pragma once
// The tool set of one chat turn, sub-agent worker or teammate turn: every runtime tool of the registry
// plus each request-scoped tool whose services the turn's context carries. And the tool definitions a
// worker offers its model (worker_tool_schemas), which never ask a tool for its description.
//
//   ToolBuildContext context;
//   context.workspace_root = workspace;
//   context.background_tasks = services;  // and whatever else this turn has
//   auto dispatcher = co_await build_runtime_tools(std::move(context), registry);
//
// Whether a tool is built is decided here, from the context; how it is built is its factory's business
// (RequestScopedToolFactories). A tool whose factory is empty is left out.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task_fwd.h"
#include "llm/model_request.h"
#include "plugin/skill/enablement.h"
#include "plugin/skill/registry.h"
#include "runtime/agent/agent_invocation_store.h"
#include "runtime/registry/tool_registry.h"
#include "runtime/tools/builtin/skill/skill_services.h"
#include "runtime/tools/shell/shell_task_finish.h"
#include "runtime/tools/tool_dispatcher.h"

namespace tarvo::auth {
class AuthManager;
}
namespace tarvo::storage {
class FileManager;
class UserPathsProvider;
namespace file_store {
class FileStore;
}
}  // namespace tarvo::storage

namespace tarvo::runtime::worker {

// Services of a turn whose operations belong to the tools that use them; the registry only checks that
// they are there and hands them on.
class ExecutionService {
 public:
  virtual ~ExecutionService() = default;
};
class AgentService {
 public:
  virtual ~AgentService() = default;
};
// The stores the ImageTask tool files its images in: the conversations' root and the stored files.
struct ImageService {
  std::shared_ptr<storage::file_store::FileStore> file_store;
  std::shared_ptr<storage::FileManager> file_manager;
};
// The registry refresher that Skill and RefreshSkills share; the chat runtime host implements it.
using SkillRegistryRefresher = tools::builtin::skill::SkillRegistryRefresher;

// Where a marketplace install puts things: the user's skills, the data home's skills and its tmp.
struct MarketplaceInstallDirs {
  std::filesystem::path user_skills_dir;
  std::filesystem::path global_skills_dir;
  std::filesystem::path tmp_dir;
};

// Where the ImageTask tool stores its images when the call offers no target.
using ImageTaskRecord = tools::StorageTarget;

// The services and values of one turn. A copy shares every service and copies every text.
struct ToolBuildContext {
  std::filesystem::path workspace_root;                       // ImageTask, WriteMemory, SearchMemory
  std::string image_text;                                     // ImageTask: the conversation id
  std::optional<std::string> optional_image_text;             // ImageTask: the run id
  std::optional<MarketplaceInstallDirs> marketplace_install;  // required by SkillMarketInstall
  std::optional<ImageTaskRecord> image_task_record;           // ImageTask
  std::optional<std::string> agenda_text;                     // required by the six agenda tools
  std::shared_ptr<const storage::UserPathsProvider> user_root_provider;  // memory, agenda, ImageTask
  std::shared_ptr<ImageService> image_service;                           // ImageTask
  std::shared_ptr<auth::AuthManager> cloud;  // WebSearch, ImageTask; required by both marketplace tools
  runtime::registry::SharedToolRegistry tool_registry;          // only for the Agent tool's own copy
  tools::shell::SharedBackgroundTaskServices background_tasks;      // required by TaskStop, TaskOutput,
                                                                    // PowerShell, Agent
  std::shared_ptr<ExecutionService> execution_service;              // required by PowerShell, Agent
  std::shared_ptr<AgentService> agent_service;                      // required by Agent
  std::shared_ptr<agent::AgentInvocationStore> invocation_service;  // required by TaskOutput, Agent
  std::shared_ptr<tools::shell::TaskStatusSink> task_status_sink;   // PowerShell
  std::shared_ptr<tools::ToolExecutionObserver> tool_observer;      // PowerShell and the dispatcher
  plugin::skill::SharedSkillRegistry skill_index;  // required by Skill and both marketplace tools
  std::shared_ptr<const plugin::skill::SkillEnablementStore> user_storage;  // the disabled-skill set
  std::shared_ptr<SkillRegistryRefresher> skill_refresher;  // required by RefreshSkills; Skill
  // The account's permission store: with it the capability check asks about what it does not know (an
  // MCP tool) and remembers the answer; without it those calls are refused.
  std::shared_ptr<const permissions::PermissionStore> permission_store;
};

// The six agenda tools in their fixed order.
enum class AgendaToolKind { Create, List, Update, Cancel, SkipOccurrence, ListOccurrences };
inline constexpr std::array<std::string_view, 6> AGENDA_TOOLS = {
    "create_agenda_item", "list_agenda_items", "update_agenda_item",
    "cancel_agenda_item", "skip_occurrence",   "list_agenda_occurrences"};

// The kind of an agenda tool name. Any other name means the name list and the agenda rule went out of
// step: the process ends with "internal error: entered unreachable code: agenda tool name list out of
// sync".
AgendaToolKind agenda_tool_kind(std::string_view name);

// One agenda tool's own state: the agenda text and the agenda store's folder (the user root's "agenda").
struct AgendaToolState {
  std::string agenda_text;
  std::filesystem::path agenda_root;
};

using ToolFactory = std::function<runtime::registry::SharedRuntimeTool(const ToolBuildContext& context)>;
using AgendaToolFactory =
    std::function<runtime::registry::SharedRuntimeTool(AgendaToolKind kind, std::shared_ptr<const AgendaToolState> state)>;

// How each request-scoped tool is made once its requirements are met. Empty: not in this build.
struct RequestScopedToolFactories {
  ToolFactory web_search;
  ToolFactory agent;
  ToolFactory write_memory;
  ToolFactory search_memory;
  ToolFactory skill;
  ToolFactory task_output;
  ToolFactory task_stop;
  ToolFactory powershell;
  AgendaToolFactory agenda;
  ToolFactory refresh_skills;
  ToolFactory image_task;
  ToolFactory skill_market_search;
  ToolFactory skill_market_install;
};

// The factories of the tools this build has.
const RequestScopedToolFactories& builtin_request_scoped_tool_factories();

// The user root the provider holds now; empty when it holds none.
std::filesystem::path context_user_root(const ToolBuildContext& context);

// True when the skill "find-skills" is loaded and not disabled for the user (without user storage
// nothing counts as disabled). No skill index: false.
bool find_skills_available(const plugin::skill::SharedSkillRegistry& skill_index,
                           const std::shared_ptr<const plugin::skill::SkillEnablementStore>& user_storage);

// A new dispatcher with every registry runtime tool and each request-scoped tool the context allows.
// Never fails.
async::Task<std::shared_ptr<tools::ToolDispatcher>> build_runtime_tools(ToolBuildContext context,
                                                                        runtime::registry::SharedToolRegistry registry,
                                                                        RequestScopedToolFactories factories);
// The same with builtin_request_scoped_tool_factories().
async::Task<std::shared_ptr<tools::ToolDispatcher>> build_runtime_tools(ToolBuildContext context,
                                                                        runtime::registry::SharedToolRegistry registry);

// A worker's tool definitions: registry tools from their definitions or catalog entries, request-scoped
// tools from the catalog except the two marketplace tools, plugin tools; sorted as every list to a model.
// Asks no tool for its description and logs nothing.
async::Task<std::vector<llm::ToolDefinition>> worker_tool_schemas(runtime::registry::SharedToolRegistry registry);

}  // namespace tarvo::runtime::worker
