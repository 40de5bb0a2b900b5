#pragma once
// The desktop program's web API on 127.0.0.1 with a port the system chooses: bind, start the server as a
// background task, wait until it is ready, and hand back the addresses the front end is given.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "web_api/http/web_router.h"

namespace tarvo::web_api {

// The origin of the desktop web view that loads the embedded front end.
inline constexpr const char* kDesktopWebViewOrigin = "tarvo-app://localhost";

struct DesktopWebApiConfig {
  std::string base_url;                // "http://127.0.0.1:51234"
  std::optional<std::string> web_url;  // base_url + "/" when the server serves the front end
  // {"baseUrl", "webUrl"?}: the answer of the desktop command get_desktop_web_api_config.
  nlohmann::ordered_json to_json() const;
};

// TARVO_DESKTOP_WEB_ORIGIN unchanged (an empty value included), else the web view's own origin.
std::string desktop_web_origin();
// The same for a given value of the variable (none: unset); a value that is not UTF-8 counts as unset.
std::string desktop_web_origin(const std::optional<std::string>& value);

// The bind failure text: the requested address, the system's reason and what to stop first.
std::string loopback_bind_failure_text(const std::string& requested, const std::string& reason);

// Binds 127.0.0.1:0 (the deepest listen queue), spawns the server and waits for its readiness.
async::Task<Result<DesktopWebApiConfig>> start_desktop_loopback_server(
    std::optional<std::filesystem::path> web_root, std::shared_ptr<SavePathGrants> save_path_grants,
    WebRouterHooks hooks = {}, std::function<async::Task<void>()> shutdown = {});

}  // namespace tarvo::web_api
