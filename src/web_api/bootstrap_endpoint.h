#pragma once
// GET /api/v1/bootstrap: the versions, the signed-in account with its tenant's branding, the default
// workspace and the capability flags; and the throttled background refresh of the cloud login that every
// signed-in call (and the account endpoint) schedules.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/http/route_inputs.h"

namespace tarvo::auth {
struct AccountInfo;
}

namespace tarvo::web_api {

struct WebApiState;
struct WebServerState;

RouteHandler get_bootstrap;

// Starts refresh_auth_info in the background, in the caller's span, unless one started in the last 60 s.
// Returns once decided; never waits for the refresh.
async::Task<void> schedule_auth_refresh(std::shared_ptr<WebApiState> state);
// Ends the refresh in flight (the server stops) and refuses later ones.
async::Task<void> stop_auth_refresh(std::shared_ptr<WebApiState> state);

// {"id":"configured","displayName"} for a configured folder, else null.
nlohmann::ordered_json default_workspace_value(const std::optional<std::string>& workspace_path);

}  // namespace tarvo::web_api
