#pragma once
// The web API's start-up: the stored state it prepares (data folders, the registered data home, the
// master key with the data-version check, the beta-only environment override, the root conversation store
// and the restored cloud login) and the application state built over it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "web_api/api_core.h"

namespace tarvo::web_api {

struct WebApiState;
struct SavePathGrants;

// What a test may change of the start; a server leaves them as they are.
struct WebApiBootstrapOptions {
  std::optional<std::filesystem::path> data_home;           // data_home_dir() when unset
  std::optional<std::filesystem::path> runtime_cache_root;  // managed_runtimes_cache_dir() when unset
  std::string runtime_bundle_id = "vostrand-primary-runtime";
  std::string preview_bind_address = "127.0.0.1";
};

// The start-up sequence: the stored state, the restored login's user scope, the clean-ups, the preview
// server, the managed runtimes, the agent services, the tool registry and the shared registries, strictly
// in order. Only the data folders, the data-home store, the preview socket, the probe client and the
// managed-runtime paths stop the start; everything else logs and goes on.
async::Task<Result<std::shared_ptr<WebApiState>>> web_api_bootstrap(
    std::shared_ptr<SavePathGrants> save_path_grants, HostEventSender host_events,
    WebApiBootstrapOptions options);
async::Task<Result<std::shared_ptr<WebApiState>>> web_api_bootstrap(
    std::shared_ptr<SavePathGrants> save_path_grants, HostEventSender host_events);

}  // namespace tarvo::web_api
