#pragma once
// The interface between the Agent tool and whatever starts its agents, and the values that cross it: the
// launch request, the parent's context, the foreground outcome, the worker's setup and outcome, and the
// equipment of a teammate. DefaultSpawnSubagentLauncher (default_launcher.h) is the real implementation;
// DescriptionOnlySubagentLauncher serves an Agent tool that is only asked for its description.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/agent/team.h"
#include "runtime/agent/team_registries.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/events/subagent_envelope.h"
#include "storage/app_settings.h"

namespace tarvo::llm {
struct LlmGateway;
}
namespace tarvo::runtime {
namespace session { class AppHost; }
namespace agent { class AgentInbox; }
namespace events { class EventBus; }
namespace agent {
class AgentWorkerTasks;
class LeadIdleSupervisor;
}
namespace registry {
class ToolRegistry;
}
namespace tools {
class FileStateCache;
}
}  // namespace tarvo::runtime

namespace tarvo::runtime::agent {

// The source code of launches made by the Agent tool.
inline constexpr std::uint8_t kAgentToolSourceCode = 4;
inline constexpr std::uint64_t kDefaultForegroundBudgetMs = 15000;

struct SubagentLaunchRequest {
  std::optional<std::uint64_t> auto_background_after_ms;
  std::string subagent_type;
  std::string prompt;
  std::string description;
  std::optional<std::string> model;
  std::optional<std::string> name;
  bool run_in_background = false;
};

struct SubagentParentContext {
  std::string conversation_id;
  std::string tool_call_id;
  std::optional<std::string> run_id;
  std::optional<std::string> caller_agent_id;  // none for the lead of a conversation
  cancellation::CancellationHandle cancellation;             // the tool call's
  std::shared_ptr<session::AppHost> app_host;           // handed on untouched
  std::uint8_t source_code = kAgentToolSourceCode;
};

struct BackgroundLaunch {
  std::string agent_id;  // also the task id
  std::optional<std::string> name;
};

struct LaunchCompleted {
  std::string text;
};
struct LaunchFailed {
  std::string error;
};
struct LaunchAutoBackgrounded {
  std::string task_id;
  std::optional<std::string> name;
  std::uint64_t budget_ms = 0;
};
using SubagentLaunchOutcome = std::variant<LaunchCompleted, LaunchFailed, LaunchAutoBackgrounded>;

// The application settings a launch reads: the account settings and the managed-runtime preference.
struct WorkerAppSettings {
  bool prefer_managed_runtime = true;
  storage::AppSettings account;
};

// The team registries teammate runs use; each may be missing.
struct TeamServices {
  std::shared_ptr<runtime::agent::TeamRegistry> team_registry;
  std::shared_ptr<runtime::agent::AgentNameRegistry> agent_names;
  std::shared_ptr<runtime::agent::TeammateInboxRegistry> inbox_registry;
  std::shared_ptr<runtime::agent::LeadIdleSupervisor> lead_idle_supervisor;
  std::shared_ptr<runtime::agent::TeammateCancellationRegistry> cancellation_registry;
};

// A workspace the context works in: its display name, folder, a number and a label the environment
// section shows.
struct WorkspaceBinding {
  std::string name;
  std::filesystem::path folder;
  std::int64_t number = 0;
  std::string label;
};

// One program path the managed runtime reports.
struct RuntimePathEntry {
  std::string path;
  bool present = true;
};

// Reports the programs of the installed managed runtimes; none when nothing is installed.
class ManagedRuntimeProvider {
 public:
  virtual ~ManagedRuntimeProvider() = default;
  virtual std::optional<std::vector<RuntimePathEntry>> current_runtime_paths() const = 0;
};

// The shared services and texts a worker's tools and model loop are built from. Copying it copies the
// texts and shares the services.
struct WorkerRunContext {
  std::shared_ptr<registry::ToolRegistry> tool_registry;
  std::shared_ptr<llm::LlmGateway> gateway;
  std::shared_ptr<WorkerAppSettings> app_settings;
  std::shared_ptr<const TeamServices> team_services;
  std::shared_ptr<tools::FileStateCache> file_state_cache;
  std::shared_ptr<const events::EventBus> event_sink;
  std::shared_ptr<const ManagedRuntimeProvider> runtime_provider;
  // Where detached workers are started; none: they run untracked.
  std::shared_ptr<runtime::agent::AgentWorkerTasks> worker_tasks;
  std::optional<WorkspaceBinding> workspace;
  std::optional<std::string> run_id;
  std::optional<std::string> agent_id;
  cancellation::CancellationHandle cancellation;
  std::string conversation_id;
  std::string worker_note;              // read by the worker only
  std::shared_ptr<void> worker_handle;  // read by the worker only
};

// What a sub-agent worker runs with.
struct SubagentWorkerSetup {
  std::string task_prompt;
  std::string system_prompt;
  std::vector<std::string> tool_whitelist;
  std::string extra_message;  // left empty by the launcher
  std::string worker_note;
  std::vector<std::string> denied_tools;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> model;
  std::optional<std::string> name;
  std::string tool_call_id;
  std::uint64_t max_iterations = 0;
  std::shared_ptr<void> worker_handle;
  cancellation::CancellationHandle cancellation;  // the worker's own
  bool is_async = false;
  std::uint8_t source_code = kAgentToolSourceCode;
  WorkerRunContext run_context;
  std::shared_ptr<session::AppHost> app_host;
  bool prefer_managed_runtime = true;
  // A background launch: its task id and JSON-lines transcript (what TaskOutput reads), which the worker
  // fills as it goes so that its progress outlives a crash.
  std::optional<std::string> task_id;
  std::filesystem::path task_transcript;
};

struct SubagentRunOutput {
  std::string final_output;
  std::vector<std::string> generated_files;
  events::SubAgentResultEnvelope envelope;  // `output` is what the parent receives
  std::uint64_t iterations = 0;
};

// Runs a sub-agent's model loop with its tools.
using SubagentWorkerFn = std::function<async::Task<Result<SubagentRunOutput>>(SubagentWorkerSetup)>;

struct WorkerSucceeded {
  SubagentRunOutput output;
};
struct WorkerErrored {
  std::string error;
};
struct WorkerPanicked {
  std::string message;
};
using SubagentWorkerOutcome = std::variant<WorkerSucceeded, WorkerErrored, WorkerPanicked>;

// What a teammate's model loop is built from; a teammate without one runs in stub mode.
struct TeammateLlmEngine {
  WorkerAppSettings settings_snapshot;
  WorkerRunContext context;  // without the run components and the cancellation handle
  std::shared_ptr<session::AppHost> app_host;
  bool prefer_managed_runtime = true;
  std::shared_ptr<registry::ToolRegistry> tool_registry;
  std::shared_ptr<llm::LlmGateway> gateway;
  TeamServices team;
};

struct AgentTranscriptMeta {
  std::string agent_id;
  std::string name;
  std::optional<std::string> employee_id;
  std::optional<std::string> team_id;
  std::optional<std::string> spawned_by;
  std::chrono::system_clock::time_point spawned_at{};
  std::optional<std::string> model;
  std::vector<std::string> tool_whitelist;
  std::string boot_system_prompt;
  bool is_teammate = true;
};

// A persistent teammate, or a one-shot worker (which the sub-agent runtime runs instead).
enum class WorkerMode { TeammateIdle, AsyncOneShot };

// Everything a teammate run is started with.
struct TeammateRunArgs {
  WorkerMode mode = WorkerMode::TeammateIdle;
  std::uint64_t max_iterations = 20;  // model steps per turn
  std::optional<TeammateLlmEngine> engine;
  AgentTranscriptMeta meta;
  std::string first_task;
  std::string conversation_id;
  std::string agent_id;
  std::string team_name;
  runtime::agent::TeamHandle team;
  std::shared_ptr<runtime::agent::AgentInbox> inbox;
  cancellation::CancellationHandle cancellation;
  std::shared_ptr<runtime::agent::AgentNameRegistry> agent_names;
  std::shared_ptr<runtime::agent::TeammateInboxRegistry> inbox_registry;
  std::shared_ptr<runtime::agent::TeammateCancellationRegistry> cancellation_registry;
  std::optional<std::filesystem::path> team_storage_root;
};

// The long-lived run of a teammate, started detached.
using TeammateWorkerFn = std::function<async::Task<void>(TeammateRunArgs)>;

class SpawnSubagentLauncher {
 public:
  virtual ~SpawnSubagentLauncher() = default;
  // A plain foreground run: the final text or an error text.
  virtual async::Task<tl::expected<std::string, std::string>> run_foreground(
      SubagentLaunchRequest request, SubagentParentContext parent) const = 0;
  virtual async::Task<tl::expected<BackgroundLaunch, std::string>> launch_background(
      SubagentLaunchRequest request, SubagentParentContext parent) const = 0;
  // Runs in the foreground and moves to the background once the budget has passed.
  virtual async::Task<SubagentLaunchOutcome> launch_foreground(SubagentLaunchRequest request,
                                                               SubagentParentContext parent) const = 0;
  virtual async::Task<std::optional<TeammateLlmEngine>> build_teammate_llm_engine(
      SubagentParentContext parent) const = 0;
};

inline constexpr std::string_view kDescriptionOnlyLaunchText =
    "description-only sub-agent launcher must not execute";

// Every launch fails with kDescriptionOnlyLaunchText; it never equips a teammate.
class DescriptionOnlySubagentLauncher final : public SpawnSubagentLauncher {
 public:
  async::Task<tl::expected<std::string, std::string>> run_foreground(
      SubagentLaunchRequest request, SubagentParentContext parent) const override;
  async::Task<tl::expected<BackgroundLaunch, std::string>> launch_background(
      SubagentLaunchRequest request, SubagentParentContext parent) const override;
  async::Task<SubagentLaunchOutcome> launch_foreground(SubagentLaunchRequest request,
                                                       SubagentParentContext parent) const override;
  async::Task<std::optional<TeammateLlmEngine>> build_teammate_llm_engine(
      SubagentParentContext parent) const override;
};

}  // namespace tarvo::runtime::agent
