#include "web_api/managed_runtimes/runtime_status_probe.h"

#include <array>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "platform/process.h"
#include "runtime/managed_runtimes/command_env.h"
#include "runtime/managed_runtimes/layout.h"
#include "runtime/managed_runtimes/managed_runtime_resolver.h"
#include "runtime/managed_runtimes/manager.h"
#include "web_api/managed_runtimes/runtime_slots.h"
#include "web_api/remote_access/quick_tunnel.h"

namespace tarvo::web_api {

namespace deps = runtime::managed_runtimes;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::chrono::seconds kDiagnosticProbeLimit{5};
constexpr std::string_view kVersionsPrefix = "versions/";

std::string clean_text(std::string_view bytes) {
  return std::string(unicode::trim(unicode::to_valid_utf8_lossy(bytes)));
}

// What the diagnostics route found before it runs its probes.
struct DiagnosticTargets {
  bool resolved = false;
  std::optional<std::string> installed_version;
  std::array<std::optional<fs::path>, 4> programs;  // node, python, uv, the tunnel program
};

DiagnosticTargets find_diagnostic_targets(const deps::ManagedRuntimeManager& manager) {
  DiagnosticTargets out;
  auto install = deps::resolve_managed_runtime_install(manager.bundle_dir());
  if (!install) return out;
  out.resolved = true;
  if (auto text = deps::read_file_text(deps::runtime_current_pointer_name(manager.layout())))
    out.installed_version = installed_version_from_pointer(*text);
  out.programs[0] = install->paths.node;
  out.programs[1] = install->paths.python;
  out.programs[2] = install->paths.uv;
  if (auto tunnel = managed_cloudflared_path(manager)) out.programs[3] = fs::path(*tunnel);
  return out;
}

json unresolved_diagnostics() {
  return {{"activeResolver", "none"}, {"cloudflared", nullptr}, {"installedVersion", nullptr},
          {"node", "unknown"},        {"python", "unknown"},    {"uv", "unknown"}};
}

}  // namespace

json runtime_status_entry(const std::map<std::string, std::string>& versions, const std::string& name,
                          const fs::path& path) {
  auto found = versions.find(name);
  return {{"version", found == versions.end() ? std::string("unknown") : found->second},
          {"path", path.string()}};
}

tl::expected<json, std::string> probe_managed_runtime_status(const deps::ManagedRuntimeManager& manager,
                                                             const deps::ManagedRuntimeResolver& resolver) {
  auto paths = resolver.resolve();
  if (!paths) return tl::unexpected(paths.error().message());
  const std::pair<const char*, const fs::path*> order[] = {{"node", &paths->node}, {"npm", &paths->npm},
                                                           {"npx", &paths->npx},   {"python", &paths->python},
                                                           {"uv", &paths->uv},     {"uvx", &paths->uvx}};
  std::vector<deps::RuntimeVersionProbe> probes;
  for (const auto& [name, path] : order) probes.push_back({name, *path});
  auto versions = deps::build_command_env(manager.health_check_timeout(), probes);
  if (!versions) return tl::unexpected(versions.error().message());
  json out = json::object();
  out["bundleVersion"] = manager.bundle_version();
  for (const auto& [name, path] : order) out[name] = runtime_status_entry(*versions, name, *path);
  return out;
}

std::optional<std::string> installed_version_from_pointer(std::string_view text) {
  std::string_view rest = unicode::trim(text);
  while (rest.substr(0, kVersionsPrefix.size()) == kVersionsPrefix)
    rest.remove_prefix(kVersionsPrefix.size());
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> probe_runtime_version(const fs::path& executable,
                                                 std::chrono::milliseconds limit) {
  platform::Command cmd(executable.string());
  cmd.arg("--version").set_stdin(platform::Stdio::discard);
  platform::CommunicateOptions options;
  options.deadline = limit;
  // Past the deadline output() kills the tree and reaps it, so no probe is left behind.
  auto ran = cmd.output({}, options);
  if (!ran) return std::nullopt;
  std::string text = clean_text(ran->out);
  if (text.empty()) text = clean_text(ran->err);
  return text;
}

async::Task<json> runtime_diagnostics(std::shared_ptr<WebApiState> state) {
  std::shared_ptr<deps::ManagedRuntimeManager> manager =
      state ? runtime_slots(*state).runtime_manager : nullptr;
  if (!manager) co_return unresolved_diagnostics();
  auto find = [manager] { return find_diagnostic_targets(*manager); };
  auto found = co_await async::run_blocking(std::move(find));
  if (!found || !found->resolved) co_return unresolved_diagnostics();

  // The probes run side by side, each on its own blocking worker.
  auto results = std::make_shared<std::array<std::optional<std::string>, 4>>();
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<async::TaskHandle> running;
  for (std::size_t i = 0; i < found->programs.size(); ++i) {
    if (!found->programs[i]) continue;
    fs::path program = *found->programs[i];
    running.push_back(async::spawn(executor, [results, i, program]() -> async::Task<void> {
      auto probe = [program] { return probe_runtime_version(program, kDiagnosticProbeLimit); };
      auto text = co_await async::run_blocking(std::move(probe));
      if (text) (*results)[i] = std::move(*text);
    }));
  }
  for (const auto& handle : running) (void)co_await handle.join();

  auto text_or_unknown = [&](std::size_t i) {
    return (*results)[i] ? json(*(*results)[i]) : json("unknown");
  };
  json out = json::object();
  out["activeResolver"] = "installed";
  out["installedVersion"] = found->installed_version ? json(*found->installed_version) : json(nullptr);
  out["node"] = text_or_unknown(0);
  out["python"] = text_or_unknown(1);
  out["uv"] = text_or_unknown(2);
  out["cloudflared"] = (*results)[3] ? json(*(*results)[3]) : json(nullptr);
  co_return out;
}

}  // namespace tarvo::web_api
