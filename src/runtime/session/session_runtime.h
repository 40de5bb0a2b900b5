#pragma once
// The session runtime: the services a conversation's runs share, kept once per process by the agent
// runtime, and the per-session state it keeps across runs (the session's cancellation handle and its base
// tool context). Its operations live in their own files: running a chat request (run_chat_request.h),
// applying permission answers (permission_resolution.h) and the session clean-up.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/agent/team_registries.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/events/event_bus.h"
#include "runtime/permissions/pending_permission_request_store.h"
#include "runtime/permissions/permission_store.h"
#include "runtime/query_engine/query_engine.h"
#include "runtime/worker/runtime_tool_sets.h"
#include "runtime/run/interaction_control_plane.h"
#include "runtime/tools/path_permission_context.h"
#include "runtime/tools/tool_context.h"

namespace tarvo::llm {
class CompactSummaryClient;
}
namespace tarvo::runtime::agent {
class TaskNotificationQueue;
}
namespace tarvo::runtime::chat {
class ChatRuntimeHost;
class RunSuspensionControl;
class RuntimeChatTurnDriver;
struct TurnRequest;
struct TurnReport;
}  // namespace tarvo::runtime::chat

namespace tarvo::runtime::session {

// The workspace a session's turn may work in.
struct AuthorizedWorkspace {
  std::string id;
  std::filesystem::path path;
  std::string name;
  bool operator==(const AuthorizedWorkspace&) const = default;
};

inline constexpr const char* kDefaultWorkspaceId = "default";
inline constexpr const char* kDefaultWorkspaceName = "默认项目";

// Yields a session's authorized workspace: none when it has none, an error when asking failed.
class WorkspaceResolver {
 public:
  virtual ~WorkspaceResolver() = default;
  virtual async::Task<Result<std::optional<AuthorizedWorkspace>>> resolve(
      std::string conversation_id, tools::ToolExecutionContext context) = 0;
};

// Where a conversation's folder (and its conv.json) is, when the service knows the conversation.
class ConversationFolders {
 public:
  virtual ~ConversationFolders() = default;
  virtual std::optional<std::filesystem::path> conversation_dir(const std::string& conversation_id) const = 0;
  // The lock the store owning these folders holds while it rewrites a conv.json (FileStore::writer_mutex,
  // shared through an aliasing pointer); none when no store shares one.
  virtual std::shared_ptr<async::PoisonMutex<std::monostate>> conversation_writer_mutex() const {
    return nullptr;
  }
  // Where a running turn of the conversation keeps its stage (the file the turn-stage route reads); none
  // keeps the stages on the bus only.
  virtual std::optional<std::filesystem::path> turn_stage_file(const std::string& conversation_id) const {
    (void)conversation_id;
    return std::nullopt;
  }
};

// The team registries a session's tool context is wired with. The first three go together (only when all
// three are set); the other two stand alone.
struct SessionTeamRegistries {
  std::shared_ptr<agent::TeamRegistry> teams;
  std::shared_ptr<agent::AgentNameRegistry> agent_names;
  std::shared_ptr<agent::TeammateInboxRegistry> inboxes;
  std::shared_ptr<agent::LeadIdleSupervisor> lead_idle;
  std::shared_ptr<agent::TeammateCancellationRegistry> cancellations;

  bool any() const { return teams || agent_names || inboxes || cancellations; }
};

// The template every turn of a session clones: the tool context with its file-state cache and per-session
// maps, and the session's additional working directories (shared, so a directory granted to one turn
// stays granted to the later ones).
struct SessionBaseContext {
  tools::ToolExecutionContext context;
  std::shared_ptr<query_engine::RunLocalPathGrants> working_dirs = std::make_shared<query_engine::RunLocalPathGrants>();
};

struct SessionRuntime {
  events::EventBus bus = events::new_event_bus();
  // None: turns take the host-less fallback (an echo of the message).
  std::shared_ptr<chat::ChatRuntimeHost> host;
  // Stands in for the chat turn driver's run_chat_turn when set (a test's scripted turn); a runtime with one
  // runs its turns through it even without a host.
  std::function<async::Task<Result<chat::TurnReport>>(std::shared_ptr<chat::RuntimeChatTurnDriver>,
                                                      std::shared_ptr<chat::ChatRuntimeHost>,
                                                      chat::TurnRequest)>
      turn_runner;
  // Every turn's tool set is built from the registry and these services (the turn's workspace,
  // conversation and run filled in); without a registry every turn uses the fixed `dispatcher`.
  registry::SharedToolRegistry tool_registry;
  runtime::tools::ToolBuildContext tool_build;
  // The same services for a turn run as a digital employee: its agenda tools, and those of the
  // sub-agents and teammates it starts, bound to that employee. None: `tool_build` with the turn's id.
  std::function<runtime::tools::ToolBuildContext(const std::string& employee_id)> employee_tool_build;
  std::shared_ptr<const tools::ToolDispatcher> dispatcher;
  std::shared_ptr<llm::CompactSummaryClient> compact_client;
  std::optional<std::filesystem::path> default_folder;
  std::shared_ptr<WorkspaceResolver> workspace_resolver;
  std::shared_ptr<ConversationFolders> conversation_folders;
  std::shared_ptr<permissions::PermissionStore> permission_store;
  // Used instead of the store's merged grants when no store is configured.
  std::shared_ptr<const tools::PathPermissionContext> fixed_permission_context;
  SessionTeamRegistries team_registries;
  std::shared_ptr<permissions::PendingPermissionRequestStore> pending_permissions =
      std::make_shared<permissions::PendingPermissionRequestStore>();
  std::shared_ptr<run::InteractionControlPlane> interactions = std::make_shared<run::InteractionControlPlane>();
  // Frees a run's slot while its turn waits for the user; none keeps the slot.
  std::shared_ptr<chat::RunSuspensionControl> run_suspension;
  // The account's task notifications; none: turns see no notifications.
  std::shared_ptr<agent::TaskNotificationQueue> task_notifications;

  // Per session, kept for the life of the runtime. Each map has its own lock, held only for a look-up,
  // an insertion or a clone, never across an await.
  std::mutex session_handles_mutex;
  std::map<std::string, cancellation::CancellationHandle> session_handles;
  std::mutex base_contexts_mutex;
  std::map<std::string, SessionBaseContext> base_contexts;
};

// Removes one session's entries from the configured team registries, one map at a time, each under its
// own lock: the team registry's teams, then its active team name, then the agent names, the inboxes and
// the teammate cancellation handles. Registries that are not configured are skipped.
async::Task<void> release_session_registries(SessionTeamRegistries registries, std::string conversation_id);

}  // namespace tarvo::runtime::session
