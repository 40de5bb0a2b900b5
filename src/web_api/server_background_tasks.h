#pragma once
// The web API server's long-running work, started once when the server is ready, in one fixed order:
// runtime update checks, agenda runner, employee scheduler, diagnostics upload, periodic cloud sync (its
// cycles published to the browsers), network probe loop, scheduled skill sync. Each task ends with the
// server's stop (stop_state_work) or with the runtime.
#include <functional>
#include <memory>
#include <vector>

#include "common/async/task_fwd.h"
#include "server/cloud_sync/periodic_sync.h"
#include "web_api/http/host_event_sender.h"

namespace tarvo::web_api {

struct WebApiState;

// The names of the tasks in the order they are started; a task whose service the state lacks (a hand-built
// state) is left out.
inline constexpr const char* kServerBackgroundTaskOrder[] = {
    "runtime_update_checks", "agenda_runner",      "employee_scheduler",  "diagnostics_auto_upload",
    "periodic_sync",         "network_probe_loop", "scheduled_skill_sync"};

struct ServerBackgroundTask {
  const char* name;
  std::function<void()> start;  // registers the task with the runtime and returns
};
// The tasks the state can run, in their order, each ready to start on `executor`.
std::vector<ServerBackgroundTask> server_background_tasks(const std::shared_ptr<WebApiState>& state,
                                                          async::Executor executor);

// What the periodic sync publishes: "cloud-sync:applied" with the summary's JSON (null when it cannot be
// built) and "cloud-sync:status" with the value unchanged; an event nobody receives is dropped silently.
server::cloud_sync::PeriodicSyncHooks periodic_sync_publishers(HostEventSender events);

// Starts every task of server_background_tasks in order. Must run on a thread of the server's runtime;
// returns at once.
void spawn_server_background_tasks(std::shared_ptr<WebApiState> state);

}  // namespace tarvo::web_api
