#pragma once
// The services and values one chat turn, sub-agent worker or teammate turn builds its request-scoped tools
// from. Each such tool's descriptor says what of it the tool requires and builds the tool from it
// (ToolDescriptor::request_ready, ToolDescriptor::make_request_tool); the workers fill it and hand it on.
//
//   ToolBuildContext context;
//   context.workspace_root = workspace;
//   context.background_tasks = services;  // and whatever else this turn has
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "plugin/skill/enablement.h"
#include "plugin/skill/registry.h"
#include "runtime/agent/agent_invocation_store.h"
#include "runtime/registry/tool_registry.h"
#include "runtime/tools/builtin/skill/skill_services.h"
#include "runtime/tools/shell/shell_task_finish.h"
#include "runtime/tools/tool_context.h"
#include "runtime/tools/tool_dispatcher.h"

namespace tarvo::llm {
class SessionKeySource;
}
namespace tarvo::storage {
class FileManager;
class UserPathsProvider;
namespace file_store {
class FileStore;
}
}  // namespace tarvo::storage

namespace tarvo::runtime::tools {

struct ToolBuildContext;

// Services of a turn whose operations belong to the tools that use them; the tool set only checks that
// they are there and hands them on.
class ExecutionService {
 public:
  virtual ~ExecutionService() = default;
};
// The Agent tool launches workers, which sit above the tools: the worker layer's service builds it.
class AgentService {
 public:
  virtual ~AgentService() = default;
  // The turn's Agent tool over this service; none when this service launches no agents.
  virtual registry::SharedRuntimeTool make_agent_tool(const ToolBuildContext& context) const;
};
// The stores the ImageTask tool files its images in: the conversations' root and the stored files.
struct ImageService {
  std::shared_ptr<storage::file_store::FileStore> file_store;
  std::shared_ptr<storage::FileManager> file_manager;
};

// Where a marketplace install puts things: the user's skills, the data home's skills and its tmp.
struct MarketplaceInstallDirs {
  std::filesystem::path user_skills_dir;
  std::filesystem::path global_skills_dir;
  std::filesystem::path tmp_dir;
};

// The services and values of one turn. A copy shares every service and copies every text.
struct ToolBuildContext {
  std::filesystem::path workspace_root;                       // ImageTask, WriteMemory, SearchMemory
  std::string image_text;                                     // ImageTask: the conversation id
  std::optional<std::string> optional_image_text;             // ImageTask: the run id
  std::optional<MarketplaceInstallDirs> marketplace_install;  // required by SkillMarketInstall
  std::optional<StorageTarget> image_task_record;             // ImageTask: where images go by default
  std::optional<std::string> agenda_text;                     // required by the six agenda tools
  std::shared_ptr<const storage::UserPathsProvider> user_root_provider;  // memory, agenda, ImageTask
  std::shared_ptr<ImageService> image_service;                           // ImageTask
  // The session keys of the account the turn belongs to (never the next one's): WebSearch, ImageTask;
  // required by both marketplace tools.
  std::shared_ptr<llm::SessionKeySource> cloud;
  registry::SharedToolRegistry tool_registry;  // only for the Agent tool's own copy
  shell::SharedBackgroundTaskServices background_tasks;             // required by TaskStop, TaskOutput,
                                                                    // PowerShell, Agent
  std::shared_ptr<ExecutionService> execution_service;              // required by PowerShell, Agent
  std::shared_ptr<AgentService> agent_service;                      // required by Agent
  std::shared_ptr<agent::AgentInvocationStore> invocation_service;  // required by TaskOutput, Agent
  std::shared_ptr<shell::TaskStatusSink> task_status_sink;          // PowerShell
  std::shared_ptr<ToolExecutionObserver> tool_observer;             // PowerShell and the dispatcher
  plugin::skill::SharedSkillRegistry skill_index;  // required by Skill and both marketplace tools
  std::shared_ptr<const plugin::skill::SkillEnablementStore> user_storage;  // the disabled-skill set
  std::shared_ptr<builtin::skill::SkillRegistryRefresher>
      skill_refresher;  // required by RefreshSkills; Skill
  // The account's permission store: with it the capability check asks about what it does not know (an
  // MCP tool) and remembers the answer; without it those calls are refused.
  std::shared_ptr<const permissions::PermissionStore> permission_store;
};

// The user root the provider holds now; empty when it holds none.
std::filesystem::path context_user_root(const ToolBuildContext& context);

}  // namespace tarvo::runtime::tools
