#pragma once
// The application state's slice of host services the start sets up once: the preview resource server, the
// web app host, the network probe, the keep-awake worker, the desktop program's save-path grants, the MCP
// servers, the cloud login refresh's throttle, and the background jobs with the skill sync's control.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async/async_mutex.h"
#include "common/async/task_handle.h"
#include "common/result.h"

namespace tarvo::net {
class HttpClient;
}
namespace tarvo::runtime::mcp {
class McpServerManager;
}
namespace tarvo::runtime::network {
class NetworkProbe;
}
namespace tarvo::documents {
class PreviewCapabilityRegistry;
}

namespace tarvo::web_api {

struct WebApiState;
struct SavePathGrants;
class WebAppHost;
class PowerAssertionState;
struct JobRegistry;
struct SkillSyncControl;
class ExecutionLeases;

struct PreviewServerHandle {
  std::uint16_t port = 0;
  async::TaskHandle task;
};

// Start times of the cloud login refresh: at most one start per minute.
struct AuthRefreshThrottle {
  async::AsyncMutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last_started;  // guarded by `mutex`
  // The refresh last started, which the server's stop ends; once stopped, none starts.
  std::optional<async::TaskHandle> running;  // guarded by `mutex`
  bool stopped = false;                      // guarded by `mutex`
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

struct HostServices {
  HostServices();  // an empty job table and skill sync control; everything else none until the start

  // The preview capabilities that the file previews publish and the preview resource routes serve.
  std::shared_ptr<documents::PreviewCapabilityRegistry> preview_registry;
  std::shared_ptr<PreviewServerHandle> preview_server{};
  std::shared_ptr<WebAppHost> web_host{};
  std::shared_ptr<net::HttpClient> network_probe_client{};
  std::shared_ptr<runtime::network::NetworkProbe> network_probe{};  // none in hand-built states
  std::shared_ptr<PowerAssertionState> power_assertion{};           // the keep-awake worker
  // Set after every successful settings save, for whoever wants to know that the record changed.
  std::shared_ptr<std::atomic<bool>> settings_changed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SavePathGrants> save_path_grants{};  // the desktop program's; none in the console one
  // The configured MCP servers; every connection made for them gets the switch and the runtime resolver.
  std::shared_ptr<runtime::mcp::McpServerManager> mcp_servers{};
  std::shared_ptr<AuthRefreshThrottle> auth_refresh = std::make_shared<AuthRefreshThrottle>();
  // Background jobs with their deduplication keys, and the skill sync's lock, startup record and schedule.
  std::shared_ptr<JobRegistry> job_table;
  std::shared_ptr<SkillSyncControl> skill_sync;
  // Who may run a cloud-managed record; none: the account's cloud execution leases.
  std::shared_ptr<ExecutionLeases> execution_leases{};
  // How DELETE /employees/{id} removes a folder on each attempt; unset, the tree is removed (a test's
  // folder that stays busy stands in here).
  std::function<Status(const std::filesystem::path&)> employee_folder_remover;
  // The periodic cloud sync loop, aborted when the server stops.
  std::shared_ptr<async::TaskHandle> periodic_sync{};
  // The agenda runner and the employee scheduler started with the server, aborted when it stops.
  std::vector<async::TaskHandle> agenda_loops{};
};

HostServices& host_services(WebApiState& state);
const HostServices& host_services(const WebApiState& state);

}  // namespace tarvo::web_api
