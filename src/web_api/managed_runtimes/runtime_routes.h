#pragma once
// The managed-runtime routes: GET /runtime (versions and paths), GET /runtime/diagnostics (never fails),
// POST /runtime/ensure and /runtime/reinstall (with "runtime:download-progress" steps), GET /runtime/status
// (the status record) and POST /runtime/versions/cleanup.
#include <cstdint>
#include <memory>

#include "common/async/task_fwd.h"
#include "common/json_record.h"
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

struct RuntimeCleanupRequest {
  // Absent: 2. Negative, fractional, exponent, text and null are refused by the body reader.
  std::uint64_t keep_versions = 2;

  static auto json_record() {
    return tarvo::record("RuntimeCleanupRequest",
                         tarvo::field("keepVersions", &RuntimeCleanupRequest::keep_versions).or_default());
  }
};

// 0 keeps 1, more than 10 keeps 10.
std::uint64_t runtime_cleanup_keep_count(std::uint64_t requested);

RouteHandler get_runtime;
RouteHandler get_runtime_diagnostics;
RouteHandler post_runtime_ensure;
RouteHandler post_runtime_reinstall;
RouteHandler get_runtime_status;
InputRouteHandler<BodyOf<RuntimeCleanupRequest>, 0> post_runtime_versions_cleanup;

}  // namespace tarvo::web_api
