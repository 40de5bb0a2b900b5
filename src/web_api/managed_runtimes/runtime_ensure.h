#pragma once
// The web API's managed-runtime operations: ensure (and reinstall) one at a time with live progress, the
// status record as the runtime status route shows it, and the version clean-up kept apart from installs.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "runtime/managed_runtimes/errors.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

struct WebApiState;

// 422 with the error's message.
ApiError api_error_from_runtime_manager_error(const runtime::managed_runtimes::RuntimeManagerError& error);

// Installs (force: always; otherwise only when the current install is incomplete) under the install lock
// and the operation slot, reporting "runtime:download-progress" steps; a caller that finds an install
// running waits for it and answers the runtime status. Answers the runtime status afterwards. `trigger` only names the
// caller in the log lines. A caller that goes away stops the download; the lock and the slot are free
// once the work it started has ended.
async::Task<ApiResult<nlohmann::json>> ensure_managed_runtime(std::shared_ptr<WebApiState> state, std::string trigger,
                                                              bool force);

// The runtime status {bundleVersion, node, npm, npx, python, uv, uvx}, probed on a blocking worker; the
// resolver's or the health check's text is a 422.
async::Task<ApiResult<nlohmann::json>> load_managed_runtime_status(std::shared_ptr<WebApiState> state);

// The status record's twelve members (GET /runtime/status); a poisoned record is a 422.
ApiResult<nlohmann::json> load_runtime_bootstrap_status(const WebApiState& state);

// {keptVersions, removedVersions}. Holds the operation slot while it walks, so it neither runs during an
// install (refused with the install's id, nothing deleted) nor lets one start half-way.
async::Task<ApiResult<nlohmann::json>> run_runtime_versions_cleanup(std::shared_ptr<WebApiState> state,
                                                                    std::uint64_t keep_versions);

}  // namespace tarvo::web_api
