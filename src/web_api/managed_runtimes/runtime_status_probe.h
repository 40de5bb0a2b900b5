#pragma once
// What the runtime routes find out about the managed runtimes: the active install's six executables with
// their "--version" texts (every one must answer), and a tolerant diagnostic view that never fails.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/async/task_fwd.h"

namespace tarvo::runtime::managed_runtimes {
class ManagedRuntimeManager;
class ManagedRuntimeResolver;
}  // namespace tarvo::runtime::managed_runtimes

namespace tarvo::web_api {

struct WebApiState;

// {version ("unknown" without an entry), path}.
nlohmann::json runtime_status_entry(const std::map<std::string, std::string>& versions,
                                    const std::string& name, const std::filesystem::path& path);

// {bundleVersion, node, npm, npx, python, uv, uvx}, or the resolver's or the health check's text. Blocking:
// the six probes run one after another, each bounded by the manager's time-out.
tl::expected<nlohmann::json, std::string> probe_managed_runtime_status(
    const runtime::managed_runtimes::ManagedRuntimeManager& manager,
    const runtime::managed_runtimes::ManagedRuntimeResolver& resolver);

// The pointer text trimmed, every leading "versions/" removed; none when nothing is left.
std::optional<std::string> installed_version_from_pointer(std::string_view text);

// One "--version" run: standard output, else standard error, trimmed; none when the program cannot start or
// is still running after `limit` (it is then killed and reaped). The exit code does not matter. Blocking.
std::optional<std::string> probe_runtime_version(const std::filesystem::path& executable,
                                                 std::chrono::milliseconds limit);

// {activeResolver, cloudflared, installedVersion, node, python, uv}; every problem is "none", "unknown" or
// null. The probes run together.
async::Task<nlohmann::json> runtime_diagnostics(std::shared_ptr<WebApiState> state);

}  // namespace tarvo::web_api
