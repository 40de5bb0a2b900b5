#pragma once
// The quick tunnel: finding the tunnel program (and installing it through the managed runtimes when it
// is missing), launching it for the loopback server, reading the public address it prints on its error
// output, and stopping it. The running process sits in the shared state's quick-tunnel slot; the flag
// `remote_access_starting` follows it (set at launch, cleared by a failed launch, a stop, or a status
// check that finds the process ended).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::runtime::managed_runtimes {
class ManagedRuntimeManager;
}

namespace tarvo::web_api {

// The 18-character quick-tunnel suffix of the public host.
inline constexpr std::string_view kQuickTunnelDomainSuffix = ".trycloudflare.com";

struct QuickTunnelSettings {
  // The TARVO_CLOUDFLARED_PATH value, read on every lookup; the default reads the environment.
  std::function<std::optional<std::string>()> program_override;
  // The fixed candidates after the override and the managed copy.
  std::vector<std::string> fixed_candidates = {"cloudflared", "/opt/homebrew/bin/cloudflared",
                                               "/usr/local/bin/cloudflared", "cloudflared.exe"};
  // A "--version" probe still running after this is killed and counts as not working.
  std::chrono::milliseconds probe_limit = std::chrono::seconds(5);
  std::chrono::milliseconds address_limit = std::chrono::seconds(25);
  std::chrono::milliseconds stop_limit = std::chrono::seconds(5);
  // The download retry settings of an installation.
  std::uint64_t install_first_delay_ms = 500;
  std::uint64_t install_max_delay_ms = 5000;
  std::uint8_t install_attempts = 3;
};

// The settings as the program runs them: the override from TARVO_CLOUDFLARED_PATH.
QuickTunnelSettings default_quick_tunnel_settings();

// The public origin a line of the tunnel program's output announces, when it holds one: the first
// "https://" candidate, cut at white space, quotes or "|", trailing ",/;" removed, an https URL on the
// quick-tunnel domain whose path is empty or "/".
std::optional<std::string> quick_tunnel_origin_from_line(std::string_view line);

// The copy inside the current managed runtime installation, when it is a regular file.
std::optional<std::string> managed_cloudflared_path(
    const runtime::managed_runtimes::ManagedRuntimeManager& manager);

// The first candidate whose "--version" exits with 0. Blocking: run it on the blocking pool.
std::optional<std::string> find_cloudflared_blocking(
    const QuickTunnelSettings& settings, const runtime::managed_runtimes::ManagedRuntimeManager* manager);
async::Task<std::optional<std::string>> find_cloudflared(std::shared_ptr<WebServerState> state,
                                                         QuickTunnelSettings settings);

// find_cloudflared, installing the managed runtimes when nothing is found. Call with the slot locked.
async::Task<Result<std::string>> ensure_cloudflared(std::shared_ptr<WebServerState> state,
                                                    QuickTunnelSettings settings);

// Starts the program for `local_url` and waits for its public origin; on success the slot holds the new
// tunnel. Call with the slot locked.
async::Task<Result<std::string>> launch_quick_tunnel(std::shared_ptr<WebServerState> state,
                                                     QuickTunnelSettings settings, std::string program,
                                                     std::string local_url);

// Takes the tunnel out of the slot, kills it and waits for it (bounded), clears the starting flag.
async::Task<void> stop_quick_tunnel(std::shared_ptr<WebServerState> state, QuickTunnelSettings settings);

// Asks without waiting whether the held tunnel's process has ended: true when it has, false while it
// runs; an error when the question itself failed.
Result<bool> quick_tunnel_exited(QuickTunnel& tunnel);

}  // namespace tarvo::web_api
