#include "web_api/agent_runtimes/lead_wake.h"

#include <boost/asio/this_coro.hpp>

#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "runtime/agent/agent_runtime_services.h"
#include "runtime/agent/lead_idle.h"
#include "runtime/agent/task_notification_wake.h"
#include "logging/telemetry.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/runs/resume_request.h"
#include "web_api/runs/run_slots.h"

namespace tarvo::web_api {

namespace {

constexpr const char* kTarget = "app_lib::web_api";
constexpr const char* kBusyText = "该对话正在处理中";

using runtime::agent::WakeDispatchOutcome;

async::Task<void> run_lead_resume(std::weak_ptr<WebApiState> weak, std::string session, std::string agent,
                                  std::string team) {
  auto state = weak.lock();
  if (!state) co_return;
  if (!run_slots(*state).resume_lead) {
    TLOG_INFO(kTarget, "[web-api] lead resume requested session={} agent={} team={}; runs are not available",
              session, agent, team);
    co_return;
  }
  auto resume = run_slots(*state).resume_lead;
  state.reset();  // the resume holds the state weakly, as this task does
  co_await resume(std::move(weak), std::move(session), std::move(agent), std::move(team));
}

async::Task<WakeDispatchOutcome> run_resume_dispatch(std::weak_ptr<WebApiState> weak,
                                                     std::uint64_t generation, ResumeRequest request) {
  // A start that cannot happen any more is a failure, so the wake gives up instead of waiting for the end
  // of a run that never began; a busy conversation is retried.
  auto state = weak.lock();
  if (!state) co_return WakeDispatchOutcome::PermanentFailure;
  auto reset_guard = co_await agent_slots(*state).services_reset_lock->lock();
  auto services = current_agent_services(*state);
  auto queue = services ? services->task_notifications : nullptr;
  if (!agent_slots(*state).task_wake || !queue) co_return WakeDispatchOutcome::PermanentFailure;
  auto [serves, current] = agent_slots(*state).task_wake->is_current_wake_binding(queue);
  if (!serves || current != generation) co_return WakeDispatchOutcome::PermanentFailure;
  if (!run_slots(*state).start_or_queue_run) {
    TLOG_WARN(kTarget,
              "[task-notification-wake] resume of conversation {} not started: runs are not available",
              request.conversation_id);
    co_return WakeDispatchOutcome::PermanentFailure;
  }
  auto started = co_await run_slots(*state).start_or_queue_run(state, request);
  if (started) co_return WakeDispatchOutcome::Dispatched;
  if (started.error().message == kBusyText) co_return WakeDispatchOutcome::Busy;
  TLOG_WARN(kTarget, "[task-notification-wake] resume of conversation {} failed: {}", request.conversation_id,
            started.error().message);
  co_return WakeDispatchOutcome::PermanentFailure;
}

}  // namespace

runtime::agent::WakeSpawnFn resume_spawn_fn(std::weak_ptr<WebApiState> weak) {
  return [weak](std::uint64_t generation, std::string conversation_id) {
    ResumeRequest request = resume_request(std::move(conversation_id));
    std::string run_id = request.run_id;
    return runtime::agent::WakeSpawn{std::move(run_id),
                                     run_resume_dispatch(weak, generation, std::move(request))};
  };
}

ResumeRequest resume_request(std::string conversation_id) {
  return ResumeRequest{std::move(conversation_id), kResumeFromTaskNotification, new_uuid_v4_text()};
}

async::Task<void> install_lead_wake_handlers(
    std::shared_ptr<WebApiState> state,
    std::shared_ptr<const runtime::agent::AgentRuntimeServices> services) {
  if (!services) co_return;
  std::weak_ptr<WebApiState> weak = state;
  // The wake functions are called from the supervisor's threads; their tasks run on the installer's runtime.
  async::Executor executor = co_await boost::asio::this_coro::executor;

  // The lead's wake function, installed once.
  if (auto supervisor = services->lead_idle_supervisor) {
    if (supervisor->has_wake_fn()) {
      TLOG_DEBUG(kTarget, "[LeadIdleSupervisor] set_wake_fn called twice; second call ignored");
    } else {
      supervisor->set_wake_fn([weak, executor](std::string session, std::string agent, std::string team) {
        async::spawn(executor, run_lead_resume(weak, std::move(session), std::move(agent), std::move(team)));
      });
      TLOG_DEBUG(kTarget, "[LeadIdleSupervisor] set_wake_fn installed");
      if (core(*state).data_home) {
        logging::telemetry::record_diagnostic(*core(*state).data_home,
                                     logging::telemetry::diagnostic_entry_with_payload(
                                         logging::telemetry::diagnostic_entry_new("agent.lead_idle.set_wake_fn"),
                                         nlohmann::json{{"installed", true}}));
      }
    }
  }

  if (!agent_slots(*state).task_wake) co_return;
  // Rebind to these services' queue under a new generation; the wake requests queued for the services
  // before are dropped and the queue's dispatcher slot is offered (a filled slot keeps its own).
  if (services->task_notifications) {
    std::weak_ptr<const void> app_state = weak;
    (void)co_await agent_slots(*state).task_wake->install(services->task_notifications, std::move(app_state));
  }

  // The resume spawn function, once per server life.
  const bool took = agent_slots(*state).task_wake->set_spawn_fn(resume_spawn_fn(weak));
  if (took)
    TLOG_DEBUG(kTarget, "[task-notification-wake] spawn fn installed");
  else
    TLOG_DEBUG(kTarget, "[task-notification-wake] spawn fn already installed; ignored");
}

}  // namespace tarvo::web_api
