/*
 * Builds a list of the long-running jobs for which the state has the services, then starts them in
 * list order. Building the list launches nothing: each entry holds a closure that begins its work
 * when called. Closures that need the state hold it weakly and lock it when they run, so a queued
 * job does not keep it alive. The agenda runner and the employee scheduler share a signal that
 * holds both back until interrupted runs have been dealt with.
 */
#include "web_api/server_background_tasks.h"

#include <nlohmann/json.hpp>

#include "common/async/notify.h"
#include "common/async/run_blocking.h"
#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "logging/log_span.h"
#include "logging/log_span_executor.h"
#include "logging/logging.h"
#include "runtime/agenda/agenda_runner.h"
#include "runtime/employee/runner.h"
#include "runtime/network/probe.h"
#include "server/cloud_sync/cloud_sync_status.h"
#include "server/cloud_sync/periodic_sync.h"
#include "storage/current_user_storage.h"
#include "web_api/api_core.h"
#include "web_api/diagnostics/diagnostics_upload_routes.h"
#include "web_api/employees/employee_dispatch.h"
#include "web_api/host_services.h"
#include "web_api/http/host_event_emitter.h"
#include "web_api/managed_runtimes/runtime_update_checks.h"
#include "web_api/schedules/schedule_execution.h"
#include "web_api/schedules/schedule_recovery.h"
#include "web_api/skills/skill_sync.h"
#include "web_api/web_app_host.h"

namespace tarvo::web_api {

namespace {

constexpr const char* kTarget = "app_lib::web_api";

// The state keeps the loop so that the server's stop ends it; without a state it ends at once.
void keep_loop(const std::weak_ptr<WebApiState>& weak, async::TaskHandle task) {
  if (auto live = weak.lock())
    host_services(*live).agenda_loops.push_back(std::move(task));
  else
    task.abort();
}

}  // namespace

server::cloud_sync::PeriodicSyncHooks periodic_sync_publishers(HostEventSender events) {
  // Both hooks are built from the same sender. The status hook creates its emitter once and reuses
  // it for later calls, and it ignores the emit result so that a missing listener does not disturb
  // a sync cycle.
  server::cloud_sync::PeriodicSyncHooks hooks;
  hooks.on_cycle_applied = SyncAppliedEmitter(events);
  hooks.on_status_changed = [emitter = make_host_event_emitter(events)](nlohmann::json status) {
    (void)emitter->emit(server::cloud_sync::kSyncStatusEvent,
                        std::move(status));  // nobody listening: dropped
  };
  return hooks;
}

std::vector<ServerBackgroundTask> server_background_tasks(const std::shared_ptr<WebApiState>& state,
                                                          async::Executor executor) {
  std::vector<ServerBackgroundTask> tasks;
  // A null state gives an empty list, so callers need no check of their own.
  if (!state) return tasks;
  // The state's host services keep the loop handles, so a strong pointer captured in those loops
  // could make state and loops keep each other alive.
  std::weak_ptr<WebApiState> weak = state;
  std::shared_ptr<storage::CurrentUserStorage> user_storage = core(*state).user_storage;
  auto auth = core(*state).boot.auth;
  HostEventSender host_events = core(*state).host_events;

  // The managed-runtime update checks, in the span the server started in.
  tasks.push_back({"runtime_update_checks", [executor, weak, span = logging::current_span()] {
                     start_runtime_update_checks(logging::with_span(span, executor), weak);
                   }});

  // The agenda runner and the employee scheduler, once what the last process left running is closed, so
  // that nothing of this process is taken for it.
  if (user_storage) {
    // The agenda task gives this signal and the employee scheduler waits for it. Starting the
    // scheduler without the agenda task would leave it waiting, so the two entries belong
    // together.
    auto closed = std::make_shared<async::Notify>();
    tasks.push_back({"agenda_runner", [executor, weak, closed, user_storage] {
                       auto runner = std::make_shared<runtime::agenda::AgendaRunner>(
                           user_storage, start_scheduled_agenda_run(weak));
                       auto task = async::spawn(executor, [weak, closed, runner]() -> async::Task<void> {
                         // The strong pointer lives just for the closing step. It is released
                         // before the runner's long loop, which then does not hold the state.
                         if (auto live = weak.lock()) {
                           auto close = [live] {
                             close_interrupted_runs_at_start(*live, process_started_at());
                           };
                           (void)co_await async::run_blocking(std::move(close));
                         }
                         // Reached whether the closing worked, failed or was skipped because the
                         // state is gone, since its result is discarded. Signalling on success
                         // alone could leave the employee scheduler blocked.
                         closed->notify_one();
                         co_await runner->run();
                       });
                       keep_loop(weak, std::move(task));
                     }});
    tasks.push_back({"employee_scheduler", [executor, weak, closed, user_storage] {
                       std::shared_ptr<const storage::UserPathsProvider> paths = user_storage;
                       auto dispatcher = make_employee_dispatcher(weak);
                       auto task = async::spawn(executor, [closed, paths, dispatcher]() -> async::Task<void> {
                         // The wait comes before the first scheduling pass, so an employee run
                         // started by this process cannot be mistaken for one left by the last.
                         co_await closed->notified();
                         co_await runtime::employee::run_employee_scheduler(paths, dispatcher);
                       });
                       keep_loop(weak, std::move(task));
                     }});
  }

  tasks.push_back(
      {"diagnostics_auto_upload", [executor, weak] { start_diagnostics_auto_upload(executor, weak); }});

  // The periodic cloud sync in its own span: its cycles publish the applied changes and the status.
  if (user_storage && auth) {
    // Needs both a user storage and an auth service; with either one missing the entry is left out
    // of the list.
    tasks.push_back(
        {"periodic_sync", [executor, weak, user_storage, auth, host_events] {
           auto span = logging::Span::make("cloud_storage.periodic_sync", logging::Level::info, kTarget);
           auto periodic = async::spawn(
               logging::with_span(span, executor), [user_storage, auth, host_events]() -> async::Task<void> {
                 server::cloud_sync::SyncCycleContext context{user_storage, auth, nullptr};
                 co_await server::cloud_sync::run_cloud_storage_periodic_sync(
                     std::move(context), periodic_sync_publishers(host_events), async::system_clock());
               });
           // The handle goes into its own slot instead of the list of agenda loops, and a second
           // start would replace the first handle there. If the state has gone in the meantime,
           // the new task is aborted at once because nothing would be left to stop it.
           if (auto live = weak.lock())
             host_services(*live).periodic_sync = std::make_shared<async::TaskHandle>(std::move(periodic));
           else
             periodic.abort();
         }});
  }

  // The closure and the loop share ownership of the probe itself and not of the state, so the loop
  // needs no lock on the state while it runs.
  if (auto probe = host_services(*state).network_probe) {
    tasks.push_back({"network_probe_loop", [executor, probe] {
                       async::spawn(executor, [probe]() -> async::Task<void> {
                         co_await runtime::network::NetworkProbe::run_loop(probe);
                       });
                     }});
  }

  // The service is looked up while the list is built, but the state is locked again at start; if
  // it has been destroyed by then, the task does nothing.
  if (host_services(*state).skill_sync) {
    tasks.push_back({"scheduled_skill_sync", [executor, weak] {
                       if (auto live = weak.lock()) start_scheduled_skill_sync(executor, live);
                     }});
  }
  return tasks;
}

// The list is a temporary that lives until the loop ends, so its closures are gone afterwards; the
// started work relies on its own captured copies. The runtime is looked up before the state is
// checked, so even a null state needs a current runtime.
void spawn_server_background_tasks(std::shared_ptr<WebApiState> state) {
  for (auto& task : server_background_tasks(state, async::Runtime::current().executor())) task.start();
}

}  // namespace tarvo::web_api
