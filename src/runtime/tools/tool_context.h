#pragma once
// The per-call context a tool runs with. The query engine builds one for each call and the dispatcher moves
// a copy into the tool's `call`: a copy clones every text and shares every service handle (the lifecycle
// list included, so texts recorded on a copy are seen by the original).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/poison_mutex.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/agent/team_paths.h"
#include "runtime/agent/team_registries.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/hooks/runner.h"
#include "runtime/run/permission_mode.h"
#include "runtime/tools/path_permission_context.h"
#include "runtime/tools/permission_result.h"
#include "runtime/tools/runtime_tool_call.h"

namespace tarvo::runtime {
namespace session { class AppHost; }
namespace query_engine { class ToolProgressSink; }
namespace permissions {
class PermissionStore;
}
namespace managed_runtimes {
class ManagedRuntimeResolver;
}
namespace agent {
class LeadIdleSupervisor;
}
}  // namespace tarvo::runtime

namespace tarvo::runtime::tools {

class FileStateCache;

// An output-folder choice: scope "default" is the user's default folder, any other scope an authorized
// workspace.
struct StorageTarget {
  std::string scope;
  std::filesystem::path path;
  std::string display_name;

  bool operator==(const StorageTarget&) const = default;
};

// The workspace view of a call.
struct CapabilityContext {
  std::optional<std::filesystem::path> primary_root;
  std::optional<std::filesystem::path> override_root;
  PathPermissionContext path_permissions;
  // Replaces Read's max_bytes when set.
  std::optional<std::uint64_t> read_size_cap;
  // Where the managed Node, Python and uv are; the shell tools put them first on PATH when it is set.
  std::shared_ptr<const managed_runtimes::ManagedRuntimeResolver> managed_runtime_resolver;
  // Where tools that produce files put them; none: each tool's own choice.
  std::optional<StorageTarget> output_target;

  // The override root when set, else the primary root.
  const std::optional<std::filesystem::path>& effective_root() const {
    return override_root ? override_root : primary_root;
  }
};

// The texts a dispatch records about its call ("tool:executing", "tool:completed"), behind a mutex.
struct LifecycleEvents {
  std::mutex mutex;
  std::vector<std::string> texts;
};

// The teams code's registries, named here as the tools see them.

struct RunId {
  std::string value;
  bool operator==(const RunId&) const = default;
};

// The file-operations service of a context.
struct DefaultFileOperations {
  std::filesystem::path workspace_path;
  std::string conversation_id;
  std::optional<RunId> run_id;
  std::optional<std::filesystem::path> python_binary;
  std::optional<std::filesystem::path> python_home;
};

// What a context knows of the runtime services it runs under; the task tools read only the storage root.
struct AttachedRuntimeServices {
  std::optional<std::string> storage_root;
};

struct ToolExecutionContext {
  // A decision made before the dispatch (the replay of an approved ask); used instead of the pre-check.
  std::optional<PermissionResult> resolved_permission;
  std::string conversation_id;
  std::string run_id;
  std::string tool_call_id;
  cancellation::CancellationHandle cancellation;
  std::shared_ptr<LifecycleEvents> lifecycle_events = std::make_shared<LifecycleEvents>();
  std::shared_ptr<const CapabilityContext> capability_context;
  std::shared_ptr<permissions::PermissionStore> permission_store;
  std::shared_ptr<const std::vector<hooks::HookDefinition>> hook_config;
  // The conversation's folder, holding its "tasks", "teams" and "subagents" folders; none: no
  // background tasks can be made or read there.
  std::optional<std::filesystem::path> conversation_dir;
  bool is_async = false;  // a teammate or sub-agent runner, which cannot show the user a prompt
  run::PermissionMode permission_mode = run::PermissionMode::Default;
  // The setting "prefer the managed runtimes" (on by default); the shell diagnostics report it.
  bool managed_runtime_preferred = true;

  // Service handles injected by their builders.
  std::shared_ptr<runtime::agent::TeamRegistry> team_registry;
  std::optional<std::string> active_team_name;
  runtime::agent::AgentRuntimeRegistries
      registries;  // agent names, the team runtime's inbox and cancellation registries
  std::shared_ptr<runtime::agent::LeadIdleSupervisor> lead_idle;
  std::shared_ptr<const DefaultFileOperations> file_operations;
  std::shared_ptr<query_engine::ToolProgressSink> progress;
  // What the file tools showed of each file in this context (a sub-agent gets a fork); none: no checks.
  std::shared_ptr<FileStateCache> file_state_cache;
  // The calling agent; none for the lead of a conversation.
  std::optional<std::string> agent_id;
  // The host, when the call runs inside one; the agent tools hand it on to the agents they start.
  std::shared_ptr<session::AppHost> app_host;
  // The call being executed; a tool that asks the user hands it back so that it can be replayed.
  std::optional<RuntimeToolCall> current_tool_call_request;
  // The user's answer, present only when a call is replayed after an interaction.
  std::optional<nlohmann::json> interaction_answer;
  // The lock of the conversation store that owns conv.json; the team tools rewrite the file under it so a
  // concurrent title or workspace change is not undone. None: the file is rewritten unguarded.
  std::shared_ptr<async::PoisonMutex<std::monostate>> conversation_writer_mutex;
  // Set for a turn of a team's agent: the team's shared task list lies under it.
  std::optional<runtime::agent::TeamPaths> team_paths;
  // The store root whose "conversations" folder holds this conversation; the task tools keep a team-less
  // task list under it.
  std::optional<std::string> storage_root;
  std::shared_ptr<const AttachedRuntimeServices> runtime_services;
};

// The team slots. with_ltr_registries sets the team registry, the agent names and the inbox registry
// together; a slot that held a handle lets it go.
ToolExecutionContext with_ltr_registries(ToolExecutionContext context,
                                         std::shared_ptr<runtime::agent::TeamRegistry> teams,
                                         std::shared_ptr<runtime::agent::AgentNameRegistry> names,
                                         std::shared_ptr<runtime::agent::TeammateInboxRegistry> inboxes);
ToolExecutionContext with_lead_idle(ToolExecutionContext context,
                                    std::shared_ptr<runtime::agent::LeadIdleSupervisor> supervisor);
ToolExecutionContext with_cancellation_registry(
    ToolExecutionContext context, std::shared_ptr<runtime::agent::TeammateCancellationRegistry> registry);

inline constexpr const char* kTeamRegistryMissingText =
    "team_registry not injected into ToolExecutionContext — use with_team_registry()";
inline constexpr const char* kAgentNamesMissingText =
    "agent_names not injected into ToolExecutionContext — use with_agent_names()";
// The two registries the team tools cannot work without; an empty slot is a wiring fault of the runtime.
Result<std::shared_ptr<runtime::agent::TeamRegistry>> require_team_registry(
    const ToolExecutionContext& context);
Result<std::shared_ptr<runtime::agent::AgentNameRegistry>> require_agent_names(
    const ToolExecutionContext& context);

// Appends under the list's mutex.
void record_lifecycle_event(const ToolExecutionContext& context, std::string text);
// A copy of the list, taken under its mutex.
std::vector<std::string> lifecycle_events_snapshot(const ToolExecutionContext& context);

}  // namespace tarvo::runtime::tools
