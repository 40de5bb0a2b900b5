#include "runtime/tools/builtin/agent/default_launcher.h"
#include "common/not_signed_in.h"

#include <iterator>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/uuid.h"
#include "logging/log_context.h"
#include "logging/log_span_executor.h"
#include "logging/logging.h"
#include "runtime/agent/async_task_store.h"
#include "runtime/agent/worker_tasks.h"
#include "runtime/chat/context_builder.h"
#include "storage/current_user_storage.h"

namespace tarvo::runtime::tools::builtin::agent {
namespace {

constexpr std::string_view kLogTarget = "app_lib::llm::tool_executor::spawn_subagent";

const char* presence(bool present) { return present ? "true" : "false"; }

}  // namespace

async::Task<std::string> default_environment_section(EnvironmentSectionInput input) {
  chat::RuntimeEnvironmentInput env;
  if (input.workspace) {
    env.connected_folder = std::make_pair(input.workspace->second, input.workspace->first);
    env.working_folder = input.workspace->first;
  }
  if (input.runtime) {
    chat::ManagedRuntimePaths paths;
    paths.current_dir = input.runtime->root;
    std::filesystem::path* slots[] = {&paths.python, &paths.node, &paths.npm,
                                      &paths.npx,    &paths.uv,   &paths.uvx};
    for (std::size_t i = 0; i < std::size(slots) && i < input.runtime->entries.size(); ++i)
      *slots[i] = input.runtime->entries[i].path;
    env.managed_runtime = std::move(paths);
  }
  env.managed_runtime_enabled = input.prefer_managed_runtime && env.managed_runtime.has_value();
  co_return co_await chat::build_runtime_environment_info(std::move(env));
}

SubagentCompletionContext subagent_completion_context(const LauncherServices& services, std::string agent_id,
                                                      std::filesystem::path transcript,
                                                      const runtime::agent::SubagentLaunchRequest& request,
                                                      const runtime::agent::SubagentParentContext& parent) {
  return SubagentCompletionContext{std::move(agent_id), std::move(transcript), parent.tool_call_id,
                                   parent.conversation_id, request.subagent_type, parent.run_id,
                                   services.tasks, services.notifications, services.base.event_sink};
}

DefaultSpawnSubagentLauncher::DefaultSpawnSubagentLauncher(LauncherServices services)
    : services_(std::make_shared<const LauncherServices>(std::move(services))) {}

tl::expected<RunComponents, std::string> require_run_components(const runtime::agent::WorkerRunContext& base) {
  if (!base.tool_registry)
    return tl::unexpected(std::string("Tool registry not available for spawn_subagent"));
  if (!base.gateway) return tl::unexpected(std::string("LLM gateway not available for spawn_subagent"));
  if (!base.app_settings) return tl::unexpected(std::string("App settings not available for spawn_subagent"));
  return RunComponents{base.tool_registry, base.gateway, base.app_settings};
}

std::filesystem::path subagent_transcript_target(const storage::UserPathsProvider* user_scope,
                                                 const std::string& agent_id) {
  Result<storage::UserPaths> paths =
      user_scope ? user_scope->require_paths() : Result<storage::UserPaths>(fail(kNotSignedInText));
  if (!paths) {
    TLOG_WARN(kLogTarget, "[spawn_subagent async] no user scope: {}; transcript disabled",
              paths.error().message());
    return {};
  }
  return paths->user_root / "subagent_transcripts" / (agent_id + ".jsonl");
}

async::Task<std::optional<runtime::agent::TeammateLlmEngine>> DefaultSpawnSubagentLauncher::build_teammate_llm_engine(
    runtime::agent::SubagentParentContext parent) const {
  const runtime::agent::WorkerRunContext& base = services_->base;
  auto components = require_run_components(base);
  if (!components) {
    TLOG_WARN(kLogTarget,
              "[spawn_subagent] build_teammate_llm_engine: missing run components ({}); Teammate will fall "
              "back to stub mode",
              components.error());
    co_return std::nullopt;
  }
  runtime::agent::TeammateLlmEngine engine;
  engine.context = base;  // the file state cache is shared, not forked: a teammate's reads count for all
  engine.context.tool_registry.reset();
  engine.context.gateway.reset();
  engine.context.app_settings.reset();
  engine.context.cancellation.reset();  // the teammate run has its own
  engine.app_host = parent.app_host;
  if (base.team_services) engine.team = *base.team_services;
  TLOG_INFO(kLogTarget,
            "[spawn_teammate][engine-build] team_reg={} names_reg={} inbox_reg={} lead_sup={} cancel_reg={}",
            presence(engine.team.team_registry != nullptr), presence(engine.team.agent_names != nullptr),
            presence(engine.team.inbox_registry != nullptr),
            presence(engine.team.lead_idle_supervisor != nullptr),
            presence(engine.team.cancellation_registry != nullptr));
  engine.prefer_managed_runtime = components->app_settings->prefer_managed_runtime;
  engine.settings_snapshot = *components->app_settings;
  engine.tool_registry = components->tool_registry;
  engine.gateway = components->gateway;
  co_return engine;
}

async::Task<runtime::agent::SubagentWorkerOutcome> run_guarded_worker(runtime::agent::SubagentWorkerFn worker, runtime::agent::SubagentWorkerSetup setup) {
  if (!worker) co_return runtime::agent::WorkerErrored{"sub-agent worker not available"};
  std::optional<runtime::agent::SubagentWorkerOutcome> outcome;
  try {
    Result<runtime::agent::SubagentRunOutput> run = co_await worker(std::move(setup));
    if (run) {
      outcome = runtime::agent::WorkerSucceeded{std::move(*run)};
    } else {
      outcome = runtime::agent::WorkerErrored{run.error().message()};
    }
  } catch (const std::exception& e) {
    outcome = runtime::agent::WorkerPanicked{e.what()};
  } catch (...) {
    outcome = runtime::agent::WorkerPanicked{"panic with non-string payload"};
  }
  co_return std::move(*outcome);
}

async::Task<tl::expected<std::string, std::string>> DefaultSpawnSubagentLauncher::run_foreground(
    runtime::agent::SubagentLaunchRequest request, runtime::agent::SubagentParentContext parent) const {
  if (services_->base.worker_tasks && services_->base.worker_tasks->stopped())
    co_return tl::unexpected(std::string(runtime::agent::kAgentWorkersStoppedText));
  if (auto components = require_run_components(services_->base); !components)
    co_return tl::unexpected(components.error());
  const std::string type = request.subagent_type;
  // A child of the parent call's handle: cancelling the turn stops the sub-agent.
  cancellation::CancellationHandle handle =
      parent.cancellation ? cancellation::child_cancellation_handle(parent.cancellation) : cancellation::new_cancellation_handle();
  auto setup =
      co_await prepare_subagent_worker(services_, std::move(request), std::move(parent), handle, false);
  if (!setup) co_return tl::unexpected(setup.error());
  if (!services_->worker)
    co_return tl::unexpected("Sub-agent '" + type + "' failed: sub-agent worker not available");
  Result<runtime::agent::SubagentRunOutput> run = co_await services_->worker(std::move(*setup));
  if (!run) {
    TLOG_WARN(kLogTarget, "[spawn_subagent] sub-agent '{}' failed: {}", type, run.error().message());
    co_return tl::unexpected("Sub-agent '" + type + "' failed: " + run.error().message());
  }
  TLOG_INFO(kLogTarget, "[spawn_subagent] '{}' complete: iterations={}, output_len={}", type, run->iterations,
            run->final_output.size());
  co_return run->envelope.output;
}

async::Task<tl::expected<runtime::agent::BackgroundLaunch, std::string>> DefaultSpawnSubagentLauncher::launch_background(
    runtime::agent::SubagentLaunchRequest request, runtime::agent::SubagentParentContext parent) const {
  const std::shared_ptr<runtime::agent::AgentWorkerTasks>& workers = services_->base.worker_tasks;
  if (workers && workers->stopped()) co_return tl::unexpected(std::string(runtime::agent::kAgentWorkersStoppedText));
  if (auto components = require_run_components(services_->base); !components)
    co_return tl::unexpected(components.error());
  const std::string agent_id = new_uuid_v4_text();
  const std::filesystem::path transcript = subagent_transcript_target(services_->user_scope.get(), agent_id);
  // Independent of the parent's handle: the sub-agent outlives the turn that launched it.
  cancellation::CancellationHandle worker_cancel = cancellation::new_cancellation_handle();
  auto setup = co_await prepare_subagent_worker(services_, request, parent, worker_cancel, true);
  if (!setup) co_return tl::unexpected(setup.error());
  setup->task_id = agent_id;
  setup->task_transcript = transcript;

  if (services_->tasks) {
    runtime::agent::register_async_task(*services_->tasks, runtime::agent::AsyncTaskLaunch{request.description, request.name},
                               agent_id, transcript, worker_cancel, parent.conversation_id);
  }
  SubagentCompletionContext completion =
      subagent_completion_context(*services_, agent_id, transcript, request, parent);
  logging::Span turn = logging::log_context::turn_span();
  logging::Span agent = logging::log_context::agent_span(turn);
  async::Executor ex = logging::with_span(agent, co_await boost::asio::this_coro::executor);
  auto body = [worker = services_->worker, setup = std::move(*setup),
               completion = completion]() mutable -> async::Task<void> {
    runtime::agent::SubagentWorkerOutcome outcome = co_await run_guarded_worker(worker, std::move(setup));
    co_await complete_background_subagent(std::move(completion), std::move(outcome));
  };
  if (!workers) {
    async::spawn(ex, std::move(body));
  } else if (Status started = workers->start(ex, worker_cancel, std::move(body)); !started) {
    // Stopped while this launch was under way: the task it registered ends as a failed run.
    runtime::agent::SubagentWorkerOutcome refused = runtime::agent::WorkerErrored{started.error().message()};
    co_await complete_background_subagent(std::move(completion), std::move(refused));
    co_return tl::unexpected(started.error().message());
  }
  co_return runtime::agent::BackgroundLaunch{agent_id, request.name};
}

}  // namespace tarvo::runtime::tools::builtin::agent
