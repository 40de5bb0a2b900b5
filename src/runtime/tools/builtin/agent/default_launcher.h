#pragma once
// DefaultSpawnSubagentLauncher: prepares a sub-agent's worker from the context the tools were built from,
// runs it in the foreground (handing it to the background once the budget has passed) or in the
// background from the start, and closes a background run with its transcript line, its notification and
// its final task status. The worker itself is a function handed in, so the launcher can be driven by a
// fake one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "common/async/clock.h"
#include "common/async/task.h"
#include "runtime/agent/spawn_launcher.h"

namespace tarvo::storage {
class UserPathsProvider;
}
namespace tarvo::runtime::agent {
class AgentRegistry;
class AsyncTaskStore;
class TaskNotificationQueue;
}  // namespace tarvo::runtime::agent

namespace tarvo::runtime::tools::builtin::agent {

// Where the managed runtimes live, and what they report.
struct RuntimeInfo {
  std::filesystem::path root;
  std::vector<runtime::agent::RuntimePathEntry> entries;
};

// What the environment section of a sub-agent's system prompt is built from.
struct EnvironmentSectionInput {
  std::optional<std::pair<std::string, std::string>> workspace;  // (folder path, label)
  std::optional<RuntimeInfo> runtime;
  runtime::agent::WorkerRunContext context;
  bool prefer_managed_runtime = true;
};
using EnvironmentSectionFn = std::function<async::Task<std::string>(EnvironmentSectionInput)>;

// The chat pipeline's environment section over the input.
async::Task<std::string> default_environment_section(EnvironmentSectionInput input);

struct LauncherServices {
  runtime::agent::WorkerRunContext base;  // the context the tools were built from
  std::shared_ptr<runtime::agent::AgentRegistry> agents;
  std::shared_ptr<runtime::agent::AsyncTaskStore> tasks;
  std::shared_ptr<runtime::agent::TaskNotificationQueue> notifications;
  std::shared_ptr<const storage::UserPathsProvider> user_scope;
  runtime::agent::SubagentWorkerFn worker;  // none: every worker run fails
  EnvironmentSectionFn environment_section = default_environment_section;
  async::Clock* clock = &async::system_clock();  // the foreground budget's timer
};

class DefaultSpawnSubagentLauncher final : public runtime::agent::SpawnSubagentLauncher {
 public:
  explicit DefaultSpawnSubagentLauncher(LauncherServices services);

  async::Task<tl::expected<std::string, std::string>> run_foreground(
      runtime::agent::SubagentLaunchRequest request, runtime::agent::SubagentParentContext parent) const override;
  async::Task<tl::expected<runtime::agent::BackgroundLaunch, std::string>> launch_background(
      runtime::agent::SubagentLaunchRequest request, runtime::agent::SubagentParentContext parent) const override;
  async::Task<runtime::agent::SubagentLaunchOutcome> launch_foreground(runtime::agent::SubagentLaunchRequest request,
                                                       runtime::agent::SubagentParentContext parent) const override;
  async::Task<std::optional<runtime::agent::TeammateLlmEngine>> build_teammate_llm_engine(
      runtime::agent::SubagentParentContext parent) const override;

  const std::shared_ptr<const LauncherServices>& services() const { return services_; }

 private:
  std::shared_ptr<const LauncherServices> services_;
};

struct RunComponents {
  std::shared_ptr<registry::ToolRegistry> tool_registry;
  std::shared_ptr<llm::LlmGateway> gateway;
  std::shared_ptr<runtime::agent::WorkerAppSettings> app_settings;
};
// Checked in this order: "Tool registry not available for spawn_subagent", "LLM gateway not available for
// spawn_subagent", "App settings not available for spawn_subagent".
tl::expected<RunComponents, std::string> require_run_components(const runtime::agent::WorkerRunContext& base);

// <user root>/subagent_transcripts/<agent id>.jsonl; the empty path (with a warning) without a user scope.
std::filesystem::path subagent_transcript_target(const storage::UserPathsProvider* user_scope,
                                                 const std::string& agent_id);

// The folder holding the managed runtimes, from the first program path they report: the parent of the
// nearest enclosing folder named "uv", "python" or "node", else the program's own folder.
std::filesystem::path managed_runtime_root(const std::filesystem::path& first_path);

// Resolves the definition, assembles the system prompt with the environment section and builds the
// worker's setup, its run context carrying `worker_cancel` and a fork of the file state cache.
async::Task<tl::expected<runtime::agent::SubagentWorkerSetup, std::string>> prepare_subagent_worker(
    std::shared_ptr<const LauncherServices> services, runtime::agent::SubagentLaunchRequest request,
    runtime::agent::SubagentParentContext parent, cancellation::CancellationHandle worker_cancel, bool is_async);

// Runs the worker, turning an error into Errored and an escaped exception into Panicked.
async::Task<runtime::agent::SubagentWorkerOutcome> run_guarded_worker(runtime::agent::SubagentWorkerFn worker, runtime::agent::SubagentWorkerSetup setup);

// The foreground answer for a finished worker, with its log line.
runtime::agent::SubagentLaunchOutcome finish_foreground_outcome(const std::string& display_name,
                                                const runtime::agent::SubagentWorkerOutcome& outcome);

// What the background end of a sub-agent needs.
struct SubagentCompletionContext {
  std::string agent_id;
  std::filesystem::path transcript_target;
  std::string tool_call_id;
  std::string conversation_id;
  std::string display_name;  // the sub-agent type
  std::optional<std::string> parent_run_id;
  std::shared_ptr<runtime::agent::AsyncTaskStore> tasks;
  std::shared_ptr<runtime::agent::TaskNotificationQueue> notifications;
  std::shared_ptr<const events::EventBus> event_sink;
};

// What the end of one launch needs to report it, from the launch and its parent.
SubagentCompletionContext subagent_completion_context(const LauncherServices& services, std::string agent_id,
                                                      std::filesystem::path transcript,
                                                      const runtime::agent::SubagentLaunchRequest& request,
                                                      const runtime::agent::SubagentParentContext& parent);

// Closes the transcript, queues the one notification, records the final status (a stopped task keeps
// Killed and reports the stop instead) and tells the parent run the child is idle. Never fails.
async::Task<void> complete_background_subagent(SubagentCompletionContext context,
                                               runtime::agent::SubagentWorkerOutcome outcome);
async::Task<void> emit_child_agent_idle(SubagentCompletionContext context);

}  // namespace tarvo::runtime::tools::builtin::agent
